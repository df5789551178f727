// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitor/Unit1.h"

#include <QColor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <exception>

#include "vcl/SysUtils.h"

TForm1* Form1 = nullptr;
int32_t MaxLevel = 0;
int32_t SavedCount = 0;

namespace {

// Signed 32-bit arithmetic that wraps instead of overflowing.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

int32_t Div32(int32_t a, int32_t b) {
  if (b == -1) return Wrap32(-static_cast<int64_t>(a));  // INT_MIN / -1
  return a / b;
}

const char* const kAlias = "mysound";

// The segment timer's interval for a length read from its field: 0, which
// pauses the segments, for a length of none and for one whose
// milliseconds no timer can count (a reading taken while the user types).
uint32_t SegmentInterval(int32_t seconds) {
  const int64_t ms = int64_t{seconds} * 1000;
  return seconds > 0 && ms <= TTimer::kMaxInterval ? static_cast<uint32_t>(ms) : 0u;
}

MCIERROR Send(const QString& command, HWND wnd) {
  return mciSendStringA(command.toLocal8Bit().constData(), nullptr, 0, wnd);
}

}  // namespace

TForm1::TForm1() : TForm(nullptr) {
  LoadDefinition();
  BindMessage(MM_WIM_DATA, [this](TMessage& m) { HandleWaveInData(m); });
  BindMessage(MM_MIXM_CONTROL_CHANGE, [this](TMessage& m) { HandleMixerControlChange(m); });
  BindMessage(MM_ZV_SERVER_CHANGE, [this](TMessage&) { HandleServerChange(); });
}

TForm1::~TForm1() {
  if (FWatchingServer) zvServerNotify(nullptr, 0);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormCreate(TObject* /*Sender*/) {
  Label8->SetCaption(QStringLiteral("режим ожидания"));
  SavedCount = 0;
  FReduced = false;
  FClosing = false;
  SpinEdit3Change(this);
  // A server that is not there yet, or a device it lacks, is waited for:
  // what fails below is set up again when the server has news.
  FWatchingServer = zvServerNotify(Handle(), MM_ZV_SERVER_CHANGE) == 0;
  SetUpCapture();
  SetUpMixer();
}

void TForm1::SetUpCapture() {
  if (waveInGetNumDevs() < 1) throw Exception(QStringLiteral("Не найдено устройств ввода"));
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = 8000;
  format.wBitsPerSample = 8;
  format.nBlockAlign = static_cast<WORD>(format.wBitsPerSample / 8 * format.nChannels);
  format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
  format.cbSize = 0;
  if (waveInOpen(&FWaveIn, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(Handle()), 0, CALLBACK_WINDOW) != 0)
    throw Exception(QStringLiteral("Невозможно открыть устройство ввода"));
  const DWORD size = format.nBlockAlign * 1024u;
  FWaveHdr.lpData = new char[size]();
  FWaveHdr.dwBufferLength = size;
  FWaveHdr.dwFlags = WHDR_BEGINLOOP;
  if (waveInPrepareHeader(FWaveIn, &FWaveHdr, sizeof(WAVEHDR)) != 0)
    throw Exception(QStringLiteral("Невозможно создать буфер чтения данных"));
  if (waveInStart(FWaveIn) != 0) throw Exception(QStringLiteral("Невозможно начать чтение данных"));
  if (waveInAddBuffer(FWaveIn, &FWaveHdr, sizeof(WAVEHDR)) != 0)
    throw Exception(QStringLiteral("Ошибка работы с буфером данных"));
}

void TForm1::SetUpMixer() {
  if (mixerGetNumDevs() < 1) throw Exception(QStringLiteral("Микшеры не найден"));
  UINT mixerId = 0;
  if (mixerGetID(nullptr, &mixerId, MIXER_OBJECTF_MIXER) != 0)
    throw Exception(QStringLiteral("Не найден микшер по умолчанию"));
  if (mixerOpen(&FMixer, mixerId, reinterpret_cast<DWORD_PTR>(Handle()), 0, CALLBACK_WINDOW) != 0)
    throw Exception(QStringLiteral("Не удается открыть миксер по умолчанию"));
  MIXERLINEA line{};
  line.cbStruct = sizeof(MIXERLINEA);
  line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  if (mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(FMixer), &line, MIXER_GETLINEINFOF_COMPONENTTYPE) != 0)
    throw Exception(QStringLiteral("Ошибка определения параметров микшера"));
  MIXERCONTROLA control{};
  MIXERLINECONTROLSA controls{};
  controls.cbStruct = sizeof(MIXERLINECONTROLSA);
  controls.dwLineID = line.dwLineID;
  controls.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
  controls.cControls = 1;
  controls.cbmxctrl = sizeof(MIXERCONTROLA);
  controls.pamxctrl = &control;
  if (mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(FMixer), &controls, MIXER_GETLINECONTROLSF_ONEBYTYPE) != 0)
    throw Exception(QStringLiteral("Не установить контроль над микшером"));
  FVolumeControlID = control.dwControlID;
  TrackBar1->SetMax(static_cast<int32_t>(control.Bounds.dwMaximum));
  TrackBar1->SetMin(static_cast<int32_t>(control.Bounds.dwMinimum));
  TrackBar1->SetFrequency(static_cast<int32_t>(control.Metrics.cSteps));
  UpdateVolumeSlider();
}

void TForm1::HandleServerChange() {
  if (FClosing) return;
  // The start-up told the user once; these tries tell nothing.
  try {
    if (!FWaveIn) {
      delete[] FWaveHdr.lpData;
      FWaveHdr = WAVEHDR{};
      SetUpCapture();
      if (FRecordOnInput && !FStopped && !FRecording) SendOpenSequence();
    }
    if (FVolumeControlID == 0) {
      if (FMixer) mixerClose(FMixer);
      FMixer = nullptr;
      SetUpMixer();
    }
  } catch (const std::exception&) {
  }
}

void TForm1::EndAbruptly() {
  if (FClosing) return;
  FAbrupt = true;
  TCloseAction action = caHide;
  FormClose(this, action);
}

void TForm1::FormClose(TObject* /*Sender*/, TCloseAction& /*Action*/) {
  // A segment that already qualifies is kept; our exit must not lose it.
  if (FRecording) {
    if (SpinEdit4->Value() < MaxLevel) {
      const QString failure = SaveSegment();
      // No box any more: the window is going away.
      if (!failure.isEmpty()) std::fprintf(stderr, "%s.\n", failure.toLocal8Bit().constData());
    } else {
      DiscardSegment();
    }
  }

  FClosing = true;
  waveInReset(FWaveIn);
  waveInUnprepareHeader(FWaveIn, &FWaveHdr, sizeof(WAVEHDR));
  delete[] FWaveHdr.lpData;
  FWaveHdr.lpData = nullptr;
  waveInClose(FWaveIn);

  // Never leave the user's volume lowered by our exit.
  bool restored = true;
  if (FReduced && FVolumeControlID != 0) {
    try {
      RestoreVolume();
    } catch (const std::exception&) {
      restored = false;
    }
    // The write must reach the server before we go; a stalled server is
    // given a second, not more.
    if (restored && zvMixerFlush(FMixer, 1000) != 0) restored = false;
  }
  if (!restored)
    std::fprintf(stderr, "zvukolov: the speakers' volume could not be restored: the sound server does not answer\n");
  mixerClose(FMixer);
}

void TForm1::HandleWaveInData(TMessage& /*Message*/) {
  int peak = 0;
  const bool measured = FWaveHdr.dwFlags == (WHDR_DONE | WHDR_PREPARED) && FWaveHdr.dwBytesRecorded > 1;
  if (measured) {
    const DWORD count =
        FWaveHdr.dwBytesRecorded < FWaveHdr.dwBufferLength ? FWaveHdr.dwBytesRecorded : FWaveHdr.dwBufferLength;
    peak = BlockPeak(reinterpret_cast<const uint8_t*>(FWaveHdr.lpData), count);
  }
  const int level = PeakToLevel(peak);
  Gauge1->SetProgress(level);
  if (MaxLevel < level) MaxLevel = level;
  // A failing mixer must not end metering and recording: the block goes
  // back first, and the failure is told once.
  QString failure;
  try {
    // A block handed back empty (the server went away), or holding only
    // the silence a new stream starts with, heard nothing: it is no quiet
    // moment to give the volume back in.
    if (measured) ReductionStep();
  } catch (const Exception& e) {
    failure = e.Message();
  }
  if (!FClosing) {
    if (waveInAddBuffer(FWaveIn, &FWaveHdr, sizeof(WAVEHDR)) != 0)
      throw Exception(QStringLiteral("Ошибка работы с буфером данных"));
  }
  if (!failure.isEmpty()) ReportOncePerOutage(failure);
}

void TForm1::HandleMixerControlChange(TMessage& Message) {
  // The mixer is closed or closing: nothing may touch it any more.
  if (FClosing) return;
  if (static_cast<DWORD>(Message.LParam) != FVolumeControlID) return;
  if (FReduced) {
    ZVREDUCTION reduction{};
    // The lowered sink is no longer behind the slider (another default
    // output): it gets its volume back now, and the next loud block lowers
    // the one the slider shows. One that is away stays lowered for its
    // return until a quiet block ends the reduction.
    if (zvMixerGetReduction(FMixer, &reduction) == 0 && reduction.fActive && reduction.fSinkPresent &&
        !reduction.fOnControl) {
      Timer1->SetEnabled(false);
      RestoreVolume();
    }
  }
  UpdateVolumeSlider();
  // The mixer answers again: a later failure is news.
  FOutageErrors.clear();
}

void TForm1::ReadVolume(MIXERCONTROLDETAILS& details, MIXERCONTROLDETAILS_UNSIGNED& value) {
  details = MIXERCONTROLDETAILS{};
  details.cbStruct = sizeof(MIXERCONTROLDETAILS);
  details.dwControlID = FVolumeControlID;
  details.cChannels = 1;
  details.cMultipleItems = 0;
  details.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
  details.paDetails = &value;
  if (mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(FMixer), &details, MIXER_GETCONTROLDETAILSF_VALUE) != 0)
    throw Exception(QStringLiteral("Ошибка чтения данных микшера"));
}

void TForm1::UpdateVolumeSlider() {
  MIXERCONTROLDETAILS details;
  MIXERCONTROLDETAILS_UNSIGNED value{};
  ReadVolume(details, value);
  const int32_t target = Wrap32(static_cast<int64_t>(TrackBar1->Max()) - static_cast<int32_t>(value.dwValue));
  if (target != TrackBar1->Position()) TrackBar1->SetPosition(target);
}

void TForm1::ApplyVolume(int32_t Volume) {
  MIXERCONTROLDETAILS details;
  MIXERCONTROLDETAILS_UNSIGNED value{};
  ReadVolume(details, value);
  if (static_cast<int32_t>(value.dwValue) == Volume) return;
  value.dwValue = static_cast<DWORD>(Volume);
  if (mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(FMixer), &details, MIXER_SETCONTROLDETAILSF_VALUE) != 0)
    throw Exception(QStringLiteral("Ошибка установки громкости"));
}

void TForm1::TrackBar1Change(TObject* /*Sender*/) {
  // Without a bound volume control there is nothing to write to.
  if (FVolumeControlID == 0) return;
  ApplyVolume(Wrap32(static_cast<int64_t>(TrackBar1->Max()) - TrackBar1->Position()));
}

void TForm1::ReductionStep() {
  if (Timer1->Enabled()) return;
  // Once closing has begun, or with no volume control bound, the meter
  // goes on but the volume is left alone.
  if (FClosing || FVolumeControlID == 0) return;
  const int32_t threshold = SpinEdit1->Value();
  const int32_t level = Gauge1->Progress();
  // A volume an earlier run left lowered stays so while the input is loud,
  // and goes back once it is quiet.
  if (!FReduced && threshold >= level) zvMixerInputQuiet(FMixer);
  if (!FReduced && threshold < level) {
    const int32_t volume = Wrap32(static_cast<int64_t>(TrackBar1->Max()) - TrackBar1->Position());
    const int32_t product = Wrap32((100 - static_cast<int64_t>(SpinEdit2->Value())) * volume);
    // A reduction above 100 % would come out negative, which the mixer
    // takes as full volume: it stops at silence instead. One below 0 %
    // would raise the volume: it leaves it as it is.
    const int32_t reduced = std::max(0, std::min(product / 100, volume));
    FVolumeBeforeReduction = volume;
    // One that lowers nothing (0 %, or a silent output) keeps no record and
    // writes nothing; the hold runs all the same.
    if (reduced != volume) {
      zvMixerBeginReduction(FMixer, static_cast<DWORD>(reduced));
      ApplyVolume(reduced);
    }
    // No hold: the first quiet block gives the volume back.
    Timer1->SetEnabled(SpinEdit3->Value() > 0);
    FReduced = true;
  }
  if (FReduced && threshold > level) RestoreVolume();
}

void TForm1::RestoreVolume() {
  ZVREDUCTION reduction{};
  zvMixerGetReduction(FMixer, &reduction);
  if (reduction.fActive && (reduction.fUntouched || !reduction.fSinkPresent)) {
    // Nobody has touched the sink since: its exact channel volumes go back,
    // above 100 % and the balance included, with nothing lost to rounding.
    // A sink that is away gets them when it is back.
    if (zvMixerEndReduction(FMixer, true, 0) != 0) throw Exception(QStringLiteral("Ошибка установки громкости"));
    FReduced = false;
    return;
  }
  // Changed meanwhile: undo the reduction on what it holds now.
  const bool elsewhere = reduction.fActive && !reduction.fOnControl;
  const int32_t volume = elsewhere ? static_cast<int32_t>(reduction.dwValue)
                                   : Wrap32(static_cast<int64_t>(TrackBar1->Max()) - TrackBar1->Position());
  const int32_t divisor = Wrap32(100 - static_cast<int64_t>(SpinEdit2->Value()));
  // A reduction of 100 % or more leaves no divisor: go back to where we began.
  const int32_t restored =
      divisor > 0 ? Div32(Wrap32(static_cast<int64_t>(volume) * 100), divisor) : FVolumeBeforeReduction;
  if (reduction.fActive) {
    if (zvMixerEndReduction(FMixer, false, static_cast<DWORD>(restored)) != 0)
      throw Exception(QStringLiteral("Ошибка установки громкости"));
  } else {
    ApplyVolume(restored);
  }
  FReduced = false;
}

void TForm1::ReportOncePerOutage(const QString& message) {
  if (FOutageErrors.contains(message)) return;
  FOutageErrors.insert(message);
  ReportOnce(message);
}

void TForm1::Timer1Timer(TObject* /*Sender*/) { Timer1->SetEnabled(false); }

void TForm1::SpinEdit3Change(TObject* /*Sender*/) {
  const int32_t hold = SpinEdit3->Value();
  Timer1->SetInterval(static_cast<uint32_t>(Wrap32(static_cast<int64_t>(hold) * 100)));
  // A hold of none ends the one running, rather than never ending it.
  if (hold <= 0) Timer1->SetEnabled(false);
}

void TForm1::SendOpenSequence() {
  // The recorder keeps what the capture hears: without an input there is
  // nothing to record, and the start-up has told why. It begins once the
  // input is there.
  if (!FWaveIn) {
    FRecording = false;
    FRecordOnInput = true;
    ShowRecorderState();
    return;
  }
  FRecordOnInput = false;
  Send(QStringLiteral("OPEN NEW TYPE WAVEAUDIO ALIAS %1").arg(kAlias), Handle());
  Send(QStringLiteral("SET %1 TIME FORMAT MS BITSPERSAMPLE 8 CHANNELS 1 SAMPLESPERSEC 8000 BYTESPERSEC 8000")
           .arg(kAlias), Handle());
  // The decision on a segment is about its own sound only.
  MaxLevel = 0;
  FRecording = Send(QStringLiteral("RECORD %1").arg(kAlias), Handle()) == 0;
  if (FRecording) {
    FRecorderFailed = false;
  } else {
    ReportRecorderFailure(QStringLiteral("Не удалось начать запись"));
  }
  ShowRecorderState();
}

void TForm1::DiscardSegment() {
  Send(QStringLiteral("STOP %1").arg(kAlias), Handle());
  Send(QStringLiteral("close %1 ").arg(kAlias), Handle());
  FRecording = false;
}

QString TForm1::SaveSegment() {
  // Nothing is being recorded: no file, no count, no number taken.
  if (!FRecording) return {};
  int32_t number = FNextFileNumber;
  auto name = [](int32_t n) { return QStringLiteral("%1.wav").arg(n); };
  auto taken = [](const QString& file) {
    QFileInfo info(file);
    return info.exists() || info.isSymLink();
  };
  Send(QStringLiteral("STOP %1").arg(kAlias), Handle());
  MCIERROR result = 0;
  // Another program may take a name between our look and the save: the
  // recorder never replaces a file, so go on to the next free number.
  // Ending abruptly, the widgets are past use: the name is kept aside.
  QString file;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    while (taken(name(number))) ++number;
    if (FAbrupt) {
      file = name(number);
    } else {
      Edit2->SetText(name(number));
      file = Edit2->Text();
    }
    result = Send(QStringLiteral("save %1 ").arg(kAlias) + file, Handle());
    if (result == 0 || result == MCIERR_FILE_WRITE || !taken(file)) break;
  }
  Send(QStringLiteral("close %1 ").arg(kAlias), Handle());
  FRecording = false;
  // MCIERR_FILE_WRITE: the folder took only part of it, and that part is kept.
  if (result == 0 || result == MCIERR_FILE_WRITE) {
    FNextFileNumber = number + 1;
    ++SavedCount;
    if (!FAbrupt) Label7->SetCaption(QString::number(SavedCount));
  }
  if (result == 0) return {};
  return QStringLiteral("Не удалось сохранить запись в файл %1").arg(file);
}

void TForm1::ReportOnce(const QString& message) {
  if (!Application || FShownErrors.contains(message)) return;
  FShownErrors.insert(message);
  QTimer::singleShot(0, this, [this, message] {
    Application->ShowException(Exception(message));
    FShownErrors.remove(message);
  });
}

void TForm1::ReportRecorderFailure(const QString& message) {
  if (!FRecorderFailed) ReportOnce(message);
  FRecorderFailed = true;
}

void TForm1::ShowRecorderState() {
  Label8->SetCaption(FRecording ? QStringLiteral("режим записи") : QStringLiteral("режим ожидания"));
}

void TForm1::Timer3Timer(TObject* /*Sender*/) {
  // The shutdown has run: no new segment may begin.
  if (FClosing) return;
  // A negative length, or one too long for any timer, pauses the segments
  // as 0 does.
  Timer3->SetInterval(SegmentInterval(SpinEdit5->Value()));
  if (SpinEdit4->Value() < MaxLevel) {
    MaxLevel = 0;
    const bool recorded = FRecording;
    const QString failure = SaveSegment();
    // The same fault will refuse the next start: that is still this outage.
    if (!failure.isEmpty()) ReportRecorderFailure(failure);
    else if (recorded) FRecorderFailed = false;
    MaxLevel = 0;
    if (!FStopped) SendOpenSequence();
  }
  if (SpinEdit4->Value() > MaxLevel) {
    DiscardSegment();
    if (!FStopped) SendOpenSequence();
  }
  ShowRecorderState();
}

void TForm1::SpinEdit5Change(TObject* /*Sender*/) {
  // A length of 0 or less stopped the segments; the first positive one
  // restarts them. Any other change waits for the next tick.
  if (Timer3->Interval() != 0) return;
  if (const uint32_t interval = SegmentInterval(SpinEdit5->Value())) Timer3->SetInterval(interval);
}

void TForm1::Button1Click(TObject* /*Sender*/) {
  FStopped = false;
  if (!FRecording) SendOpenSequence();
  ShowRecorderState();
  Timer3->SetEnabled(true);
}

void TForm1::Button7Click(TObject* /*Sender*/) {
  DiscardSegment();
  FStopped = true;
  FRecordOnInput = false;
  Label8->SetCaption(QStringLiteral("режим ожидания"));
}

void TForm1::Label10Click(TObject* /*Sender*/) {
  // Hands the address to the desktop's handler without waiting for it.
  QDesktopServices::openUrl(QUrl(QStringLiteral(ZV_AUTHOR_URL)));
}

void TForm1::Label10MouseMove(TObject* /*Sender*/, TShiftState /*Shift*/, int /*X*/, int /*Y*/) {
  Label10->SetFontColor(QColor(0, 0, 255));
}

void TForm1::Label10MouseLeave(TObject* /*Sender*/) { Label10->SetFontColor(QColor(0, 0, 0)); }


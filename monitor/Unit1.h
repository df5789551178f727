// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The main window: the monitor's state and every handler of the program.
#include <QObject>
#include <QSet>
#include <QString>
#include <cstdint>

#include "mmsystem/mmsystem.h"
#include "monitor/Level.h"
#include "vcl/ComCtrls.h"
#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/Gauges.h"
#include "vcl/Spin.h"
#include "vcl/StdCtrls.h"

// Marks the themed look; nothing to do on this platform.
class TXPManifest : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};

// The window's parts keep their numbered names; what each one is:
//   Gauge1     the microphone's peak level, each captured block (128 ms)
//   TrackBar1  the speakers' master volume, bound both ways
//   SpinEdit1  threshold of the microphone, % (above it the volume is lowered)
//   SpinEdit2  how much the volume is lowered, %
//   SpinEdit3  the hold before the volume is given back, in 100 ms
//   SpinEdit4  the level, %, a segment must pass to be kept as a file
//   SpinEdit5  the length of a segment, in seconds (Timer3's interval)
//   Timer1     the hold: while it runs the volume stays lowered
//   Timer3     the segment's end
//   Button1    start recording; Button7 stop
//   Label7     how many files were kept; Label8 the recorder's state
//   Label10    the author link; Label1..6 and Label9 the captions
//   Edit2      hidden: the name of the file being saved
//   XPManifest1  the themed look (nothing to do here)
class TForm1 : public TForm {
  Q_OBJECT
 public:
  TGauge* Gauge1 = nullptr;
  TTrackBar* TrackBar1 = nullptr;
  TXPManifest* XPManifest1 = nullptr;
  TSpinEdit* SpinEdit1 = nullptr;
  TSpinEdit* SpinEdit2 = nullptr;
  TTimer* Timer1 = nullptr;
  TLabel* Label1 = nullptr;
  TLabel* Label2 = nullptr;
  TLabel* Label3 = nullptr;
  TLabel* Label4 = nullptr;
  TSpinEdit* SpinEdit3 = nullptr;
  TSpinEdit* SpinEdit4 = nullptr;
  TLabel* Label5 = nullptr;
  TButton* Button1 = nullptr;
  TLabel* Label6 = nullptr;
  TLabel* Label7 = nullptr;
  TEdit* Edit2 = nullptr;
  TTimer* Timer3 = nullptr;
  TLabel* Label8 = nullptr;
  TLabel* Label9 = nullptr;
  TSpinEdit* SpinEdit5 = nullptr;
  TButton* Button7 = nullptr;
  TLabel* Label10 = nullptr;

  TForm1();
  ~TForm1() override;

  void FormCreate(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void TrackBar1Change(TObject* Sender);
  void Timer1Timer(TObject* Sender);
  void SpinEdit3Change(TObject* Sender);
  void Timer3Timer(TObject* Sender);
  void SpinEdit5Change(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Button7Click(TObject* Sender);
  void Label10Click(TObject* Sender);
  void Label10MouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
  void Label10MouseLeave(TObject* Sender);

  void HandleWaveInData(TMessage& Message);
  void HandleMixerControlChange(TMessage& Message);
  // The server is there, or offers other devices: what the start-up could
  // not set up is tried again.
  void HandleServerChange();
  // For a way out that skips the close (a fatal error, the display gone):
  // what the close does, unless it has run.
  void EndAbruptly();

  // Read-only views for tests and benchmarks.
  const WAVEHDR& WaveHdr() const { return FWaveHdr; }
  HWAVEIN WaveIn() const { return FWaveIn; }
  HMIXER Mixer() const { return FMixer; }
  DWORD VolumeControlID() const { return FVolumeControlID; }
  bool Reduced() const { return FReduced; }
  bool Closing() const { return FClosing; }
  bool Recording() const { return FRecording; }

 private:
  // The capture and mixer sections of the start-up.
  void SetUpCapture();
  void SetUpMixer();
  // Fills the one-value record for the volume control and reads it.
  void ReadVolume(MIXERCONTROLDETAILS& details, MIXERCONTROLDETAILS_UNSIGNED& value);
  void UpdateVolumeSlider();
  void ApplyVolume(int32_t Volume);
  void ReductionStep();
  void RestoreVolume();
  void SendOpenSequence();
  // Returns what to tell the user when the file could not be written
  // whole; empty when it was.
  QString SaveSegment();
  void DiscardSegment();
  void ShowRecorderState();
  // Shows the message in the error box once the running handler has
  // finished; while a box with the same message is open, asks for nothing.
  void ReportOnce(const QString& message);
  // As ReportOnce, and not again until the mixer answers with a notice.
  void ReportOncePerOutage(const QString& message);
  // Tells a recorder failure unless one has been told since the recorder
  // last worked.
  void ReportRecorderFailure(const QString& message);

  HWAVEIN FWaveIn = nullptr;
  WAVEHDR FWaveHdr{};
  HMIXER FMixer = nullptr;
  DWORD FVolumeControlID = 0;
  bool FReduced = false;
  bool FClosing = false;

  // The slider's volume when the current reduction began: what a restore
  // falls back to when the reduction setting leaves no divisor.
  int32_t FVolumeBeforeReduction = 0;
  bool FWatchingServer = false;
  // Ending without the event loop (exit() from inside Qt, a fatal message):
  // nothing may touch a widget any more.
  bool FAbrupt = false;
  // The recorder holds a segment being recorded.
  bool FRecording = false;
  // The stop button was pressed: segment ticks leave the recorder closed.
  bool FStopped = false;
  // A recording was due while there was no input: it begins with the input.
  bool FRecordOnInput = false;
  // The next file number to try; numbers already taken on disk are skipped.
  int32_t FNextFileNumber = 1;
  // A recorder failure has been told and the recorder has not worked
  // since: the same outage, no further box.
  bool FRecorderFailed = false;
  // Messages whose box is open or about to open.
  QSet<QString> FShownErrors;
  // Messages already told during the present outage.
  QSet<QString> FOutageErrors;
};

extern TForm1* Form1;
// Highest level in the segment being recorded.
extern int32_t MaxLevel;
// Files written since start-up.
extern int32_t SavedCount;

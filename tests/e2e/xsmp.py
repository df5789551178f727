#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A minimal X session manager (XSMP over ICE, through the libSM and libICE
that Qt's X11 platform itself loads), for checking how the program takes
checkpoints and the end of the session.

  xsmp.py DIR

Listens on a private ICE socket, writes the address for SESSION_MANAGER to
DIR/address, accepts any client on this machine, answers interaction and
property requests at once, and logs what happens to DIR/log, one line each:
  registered ID | save-done 0/1 | sent COMMAND | closed | lost
  property NAME VALUE...   (a property the client set, text values only)
Commands are lines appended to DIR/commands, sent to every client:
  checkpoint    save yourself, no shutdown (followed by save complete)
  logout        save yourself with shutdown, interaction allowed
  cancel        the shutdown is cancelled
  die           the session ends
Runs until killed.
"""
import ctypes
import os
import select
import signal
import sys

SM = ctypes.CDLL("libSM.so.6")
ICE = ctypes.CDLL("libICE.so.6")

P = ctypes.c_void_p
Bool = ctypes.c_int

NewClient = ctypes.CFUNCTYPE(ctypes.c_int, P, P, ctypes.POINTER(ctypes.c_ulong), P, ctypes.POINTER(ctypes.c_char_p))
HostAuth = ctypes.CFUNCTYPE(Bool, ctypes.c_char_p)
RegisterClient = ctypes.CFUNCTYPE(ctypes.c_int, P, P, ctypes.c_char_p)
InteractRequest = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int)
InteractDone = ctypes.CFUNCTYPE(None, P, P, Bool)
SaveRequest = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int, Bool, ctypes.c_int, Bool, Bool)
Phase2Request = ctypes.CFUNCTYPE(None, P, P)
SaveDone = ctypes.CFUNCTYPE(None, P, P, Bool)
CloseConnection = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int, P)
SetProperties = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int, P)
DeleteProperties = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int, P)
GetProperties = ctypes.CFUNCTYPE(None, P, P)


class PropValue(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int), ("value", P)]


class Prop(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_char_p), ("num_vals", ctypes.c_int),
                ("vals", ctypes.POINTER(PropValue))]


class Callbacks(ctypes.Structure):
    # SmsCallbacks: ten (callback, manager data) pairs in this order.
    _fields_ = [(name, P) for pair in (
        "register_client", "interact_request", "interact_done", "save_yourself_request",
        "save_yourself_phase2_request", "save_yourself_done", "close_connection",
        "set_properties", "delete_properties", "get_properties") for name in (pair, pair + "_data")]


SM.SmsGenerateClientID.restype = ctypes.c_char_p
SM.SmsGetIceConnection.restype = P
ICE.IceGetListenConnectionString.restype = ctypes.c_char_p
ICE.IceAcceptConnection.restype = P
ICE.IceConnectionNumber.argtypes = [P]
ICE.IceConnectionStatus.argtypes = [P]
ICE.IceProcessMessages.argtypes = [P, P, P]
ICE.IceCloseConnection.argtypes = [P]
ICE.IceSetShutdownNegotiation.argtypes = [P, Bool]
ICE.IceAcceptConnection.argtypes = [P, ctypes.POINTER(ctypes.c_int)]
ICE.IceGetListenConnectionNumber.argtypes = [P]
ICE.IceGetListenConnectionString.argtypes = [P]
ICE.IceSetHostBasedAuthProc.argtypes = [P, HostAuth]
ICE.IceFreeListenObjs.argtypes = [ctypes.c_int, ctypes.POINTER(P)]

SAVE_BOTH = 2
INTERACT_NONE, INTERACT_ANY = 0, 2
ICE_CONNECT_PENDING, ICE_CONNECT_ACCEPTED = 0, 1

directory = sys.argv[1]
log_file = open(os.path.join(directory, "log"), "a", buffering=1)
clients = {}  # SmsConn -> IceConn
checkpointing = set()


def log(line):
    log_file.write(line + "\n")


def forget(sms):
    ice = clients.pop(sms, None)
    checkpointing.discard(sms)
    if ice:
        SM.SmsCleanUp(P(sms))
        ICE.IceSetShutdownNegotiation(ice, 0)
        ICE.IceCloseConnection(ice)


@RegisterClient
def on_register(sms, data, previous):
    client_id = SM.SmsGenerateClientID(P(sms))
    SM.SmsRegisterClientReply(P(sms), ctypes.c_char_p(client_id))
    clients[sms] = SM.SmsGetIceConnection(P(sms))
    log("registered " + client_id.decode())
    return 1


@InteractRequest
def on_interact_request(sms, data, dialog):
    SM.SmsInteract(P(sms))


@InteractDone
def on_interact_done(sms, data, cancel):
    pass


@SaveRequest
def on_save_request(sms, data, save_type, shutdown, interact, fast, glob):
    pass


@Phase2Request
def on_phase2(sms, data):
    SM.SmsSaveYourselfPhase2(P(sms))


@SaveDone
def on_save_done(sms, data, success):
    log(f"save-done {int(bool(success))}")
    if sms in checkpointing:
        checkpointing.discard(sms)
        SM.SmsSaveComplete(P(sms))


@CloseConnection
def on_close(sms, data, count, reasons):
    log("closed")
    forget(sms)


@SetProperties
def on_set_properties(sms, data, count, props):
    # A short-lived helper: the few bytes are not worth freeing.
    array = ctypes.cast(props, ctypes.POINTER(ctypes.POINTER(Prop)))
    for i in range(count):
        prop = array[i].contents
        if prop.type not in (b"ARRAY8", b"LISTofARRAY8"):
            continue
        values = [ctypes.string_at(prop.vals[j].value, prop.vals[j].length).decode(errors="replace")
                  for j in range(prop.num_vals)]
        log(" ".join(["property", prop.name.decode()] + values))


@DeleteProperties
def on_delete_properties(sms, data, count, names):
    pass


@GetProperties
def on_get_properties(sms, data):
    SM.SmsReturnProperties(P(sms), ctypes.c_int(0), P(None))


@NewClient
def on_new_client(sms, data, mask, callbacks, failure):
    cb = Callbacks.from_address(callbacks)
    for name, fn in (("register_client", on_register), ("interact_request", on_interact_request),
                     ("interact_done", on_interact_done), ("save_yourself_request", on_save_request),
                     ("save_yourself_phase2_request", on_phase2), ("save_yourself_done", on_save_done),
                     ("close_connection", on_close), ("set_properties", on_set_properties),
                     ("delete_properties", on_delete_properties), ("get_properties", on_get_properties)):
        setattr(cb, name, ctypes.cast(fn, P).value)
    mask[0] = (1 << 10) - 1
    return 1


@HostAuth
def accept_local(host):
    # libICE also listens on TCP; only this machine's local sockets get in.
    return int(bool(host) and host.startswith(b"local/"))


# libICE's own handler for a broken connection ends the process.
IoError = ctypes.CFUNCTYPE(None, P)


@IoError
def on_io_error(ice):
    pass


def main():
    ICE.IceSetIOErrorHandler(on_io_error)
    error = ctypes.create_string_buffer(256)
    if not SM.SmsInitialize(b"zvukolov-test", b"1.0", on_new_client, P(None), accept_local, 256, error):
        sys.exit("SmsInitialize: " + error.value.decode())
    count = ctypes.c_int()
    listeners = ctypes.POINTER(P)()
    if not ICE.IceListenForConnections(ctypes.byref(count), ctypes.byref(listeners), 256, error):
        sys.exit("IceListenForConnections: " + error.value.decode())
    local = []
    for i in range(count.value):
        ICE.IceSetHostBasedAuthProc(listeners[i], accept_local)
        if ICE.IceGetListenConnectionString(listeners[i]).startswith(b"local/"):
            local.append(listeners[i])
    if not local:
        sys.exit("no local ICE listener")
    # Ended by a signal: the listeners go, and with them their socket files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        serve(local)
    finally:
        ICE.IceFreeListenObjs(count, listeners)


def serve(local):
    address = ICE.IceGetListenConnectionString(local[0]).decode()
    with open(os.path.join(directory, "address.new"), "w") as f:
        f.write(address + "\n")
    os.replace(os.path.join(directory, "address.new"), os.path.join(directory, "address"))

    commands_path = os.path.join(directory, "commands")
    done = 0
    pending = []  # accepted, not yet set up
    while True:
        fds = {ICE.IceGetListenConnectionNumber(l): ("listen", l) for l in local}
        for ice in pending + list(clients.values()):
            fds[ICE.IceConnectionNumber(ice)] = ("conn", ice)
        ready, _, _ = select.select(list(fds), [], [], 0.05)
        for fd in ready:
            kind, obj = fds[fd]
            if kind == "listen":
                status = ctypes.c_int()
                ice = ICE.IceAcceptConnection(obj, ctypes.byref(status))
                if ice and status.value == 0:
                    pending.append(ice)
            elif ICE.IceProcessMessages(obj, None, None) != 0:
                if obj in pending:
                    pending.remove(obj)
                    ICE.IceCloseConnection(obj)
                for sms, conn in list(clients.items()):
                    if conn == obj:
                        log("lost")
                        forget(sms)
        # Set up (pending or accepted) but not yet registered; the rest is dropped.
        pending = [ice for ice in pending if ICE.IceConnectionStatus(ice) in (ICE_CONNECT_PENDING, ICE_CONNECT_ACCEPTED)
                   and ice not in clients.values()]
        try:
            with open(commands_path) as f:
                commands = f.read().split()
        except FileNotFoundError:
            commands = []
        for command in commands[done:]:
            for sms in list(clients):
                if command == "checkpoint":
                    checkpointing.add(sms)
                    SM.SmsSaveYourself(P(sms), SAVE_BOTH, 0, INTERACT_NONE, 0)
                elif command == "logout":
                    SM.SmsSaveYourself(P(sms), SAVE_BOTH, 1, INTERACT_ANY, 0)
                elif command == "cancel":
                    SM.SmsShutdownCancelled(P(sms))
                elif command == "die":
                    SM.SmsDie(P(sms))
            log("sent " + command)
        done = len(commands)


if __name__ == "__main__":
    main()

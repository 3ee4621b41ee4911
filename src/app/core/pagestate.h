// What the page is told about what it shows: the state of each activated register
// (its value is current, or why not), the outcome of each write it made, and the
// device link's state, as short fixed texts. TRegisterStates follows the result
// events of the register tags and tells the page of every change of a register's
// state and of every write's outcome through two calls it is given.
//
// Threads: the main thread only (tag events, page messages and port events all run
// there); nothing here takes a lock.
#pragma once

#include "pointermap.h"
#include "protocoltypes.h"
#include "tag.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class TPLCTag;
class TPLCTagNumber;
class TProtocolDriver;

// A register's state as the page sees it, as one small number per distinct text: a
// register keeps the state it was told last as one of these instead of the text.
enum TStateCode : uint8_t {
    scNone,      // nothing told yet
    scNoLink,    // "no link"
    scOk,        // "ok"
    scTimeout,   // "timeout"
    scCommError, // "comm error"
    scReadOnly,  // "read only"
    // "exception N": scException + N, for the device's exception codes 1 to 11.
    scException
};
// The code of the text ResultStateText gives for Result (never scNone).
TStateCode ResultStateCode(TProtocolIOResult Result);
// The page's text of a state code (empty for scNone).
std::string StateCodeText(TStateCode Code);

// The page's text for a driver result: "ok", "no link" (the port is not connected),
// "timeout" (no answer in time), "exception N" (the device refused with exception
// code N), "comm error" (an answer that cannot be used, or a failed transfer) or
// "read only" (the driver refuses writes).
std::string ResultStateText(TProtocolIOResult Result);

// The page's text for a write's outcome, in one of four kinds: "ok" (the device
// confirmed it), "exception N" (the device refused it), "unknown: timeout" or
// "unknown: comm error" (the request went out, but no usable answer came: the device
// may or may not have acted) and "not sent: no link", "not sent: read only" or "not
// sent: invalid address" (refused before it went out).
std::string WriteStateText(TProtocolIOResult Result);
// The kind and why: "not sent: " and Reason, "unknown: " and Reason.
std::string WriteNotSentText(const char* Reason);
std::string WriteUnknownText(const char* Reason);
// Why a page write was not sent, besides the driver's results: the register is not
// among the activated ones; the address or value is not a number the register takes.
inline constexpr const char* SStateNotActive = "not active";
inline constexpr const char* SStateInvalidValue = "invalid value";
// The entry takes no writes (an input register, a discrete input, a bit), or the
// driver refuses writes.
inline constexpr const char* SStateReadOnly = "read only";

// The device link as the page sees it.
enum TLinkPhase : int32_t {
    lpClosed,       // no port open
    lpConnecting,   // the TCP port tries to connect; it never was since it opened
    lpConnected,    // transfers run
    lpReconnecting, // the TCP connection was lost; the port tries again
    lpLost          // the serial device went away; the port waits for it to come back
};
// The phase's word, a blank, then the device text: "connected TCP", "lost RTU",
// "closed ???".
std::string LinkStateText(TLinkPhase Phase, const std::string& DeviceText);

class TRegisterStates {
public:
    // Tells the page a register's new state, the register by its page name
    // (PageNameOf: the decimal address of a plain number, else the page's text).
    using TStateCall = std::function<void(const std::string& Name, const std::string& State)>;
    // Tells the page the outcome of a write it made: the register's name, the value's
    // text and the outcome.
    using TWriteCall = std::function<void(const std::string& Name, const std::string& Value,
                                          const std::string& State)>;

    TRegisterStates(TStateCall OnState, TWriteCall OnWrite);
    // Leaves every register it follows.
    ~TRegisterStates();
    TRegisterStates(const TRegisterStates&) = delete;
    TRegisterStates& operator=(const TRegisterStates&) = delete;

    // Follows Tag, an activated register, until it is destroyed. Its first state is
    // told as soon as it is known: "no link" at once while the link is down, else with
    // its first read result.
    void Watch(TPLCTag* Tag);
    // The link is up: read results count. Down: every register is told "no link", and
    // what was read before the loss no longer counts once the link is back.
    void SetLinkUp(bool Up);
    // A page write of Value to Tag. Sent only while the port of Tag's driver is
    // connected, and told once the device has answered; told "not sent: no link" at
    // once otherwise (never held and sent later). A value the tag refuses is told
    // "not sent: invalid value", and the tag's text of the refusal is returned (empty
    // when the tag took the value).
    std::string Write(TPLCTagNumber* Tag, int32_t Value);
    // The same for any write: Start starts it on Tag (a failure it throws is the tag's
    // refusal), Value is its text for the page.
    std::string Write(TPLCTag* Tag, const std::string& Value, const std::function<void()>& Start);
    // The registers were moved to another driver or registered anew (another device or
    // station chosen): a write whose registration has ended gets no answer any more,
    // and is told "unknown: device changed" (it may have reached the device).
    void RegistrationsChanged();
    // No more page calls from here on (the window is going away).
    void Silence() { FSilent = true; }

private:
    // A page write waiting for its outcome, and the driver registration it was made
    // under: its answer comes back only while that registration lasts.
    struct TPendingWrite {
        std::string Name; // of the register, told also once its tag is gone
        std::string Value;
        TProtocolDriver* Driver = nullptr;
        uint64_t Registration = 0;
    };
    // One activated register, 16 bytes: a page follows tens of thousands of them.
    // Tag is null once it has left (a hole, closed when holes make up half).
    struct TEntry {
        TPLCTag* Tag = nullptr;
        // The state of the last read result since the link came up (scNone: none).
        TStateCode Read = scNone;
        // The state the page was told last (scNone: none yet).
        TStateCode Told = scNone;
    };

    TEntry* Find(TObject* Sender);
    // Tells the page the entry's state when it changed.
    void Tell(TEntry& Entry);
    // Tells the page a write's outcome.
    void TellWrite(const std::string& Name, const std::string& Value, const std::string& State);
    // Tells "unknown: device changed" for the entry's writes made under a registration
    // that has ended.
    void DropEndedWrites(const TEntry& Entry);
    // Drops the holes of FEntries and files the others' positions again.
    void CloseHoles();
    void ReadResult(TObject* Sender, bool Ok);
    void WriteResult(TObject* Sender, bool Ok);

    // Tag events.
    void ReadOk(TObject* Sender) { ReadResult(Sender, true); }
    void ReadFault(TObject* Sender) { ReadResult(Sender, false); }
    void WriteOk(TObject* Sender) { WriteResult(Sender, true); }
    void WriteFault(TObject* Sender) { WriteResult(Sender, false); }
    void Removed(TObject* Sender);

    TStateCall FOnState;
    TWriteCall FOnWrite;
    // The handlers every followed tag gets, one list for all of them.
    std::shared_ptr<const TTag::THandlerList> FTagHandlers;
    // The registers followed, in activation order (a link change is told in it).
    std::vector<TEntry> FEntries;
    size_t FHoles = 0;
    // Where each followed register's entry stands in FEntries, by its tag.
    TPointerMap<uint32_t> FIndex;
    // The page's writes waiting for their outcome, oldest first, of the registers that
    // have some (almost none at any time, so they are kept apart from the entries).
    std::unordered_map<const TObject*, std::vector<TPendingWrite>> FWrites;
    bool FLinkUp = false;
    bool FSilent = false;
    // The tag a write is being started on, and a result it gave at once (a tag
    // without a driver, a value out of its limits): not a queued write's outcome.
    TObject* FStarting = nullptr;
    std::optional<TProtocolIOResult> FStartResult;
};

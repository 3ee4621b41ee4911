// The registers the page activated: the register list (one tag per entry, the tags
// owned here), what the page is told of each of them (TRegisterStates) and
// the tags' value handlers, which write a debug line for each event and hand every
// value that arrives to the page as updateMBReg(name, value), the name the entry's
// (entrytags.h: the decimal address of a plain number, else the page's own text); values
// and states also go to the observers (the trend). The device switch
// moves the registers to the current driver and station and tells them the link; the
// page dispatcher activates, reads and writes them.
//
// Threads: the main thread only (page messages, tag events and port events all run
// there).
#pragma once

#include "pagestate.h"
#include "registerlist.h"

#include <cstdint>
#include <functional>
#include <string>

class IAppEnvironment;
class IAppWindow;
class TProtocolDriver;
class TPLCTag;
class TPLCTagNumber;

class TPageRegisters {
public:
    TPageRegisters(IAppWindow& Window, IAppEnvironment& Environment);
    ~TPageRegisters();
    TPageRegisters(const TPageRegisters&) = delete;
    TPageRegisters& operator=(const TPageRegisters&) = delete;

    // The registers, in the order the page listed them.
    const TRegisterList& List() const { return FList; }
    // Replaces the registers by those of Text ("0|1|10") and follows every one made.
    // Returns the text of a refused piece or list (TRegisterList::Activate), empty when
    // none was.
    std::string Activate(const std::string& Text);
    // Tells the page Tag's value (updateMBReg).
    void TellValue(TPLCTag* Tag);
    // A page write of the text Value to Tag (TRegisterStates::Write). The value is
    // read for the entry's type: a plain entry's as a number of its register (0 to
    // 65535), a typed one's as a number of its type, a string's as at most N bytes in
    // its code page; the page is told "not sent: invalid value" for any other, and
    // "not sent: read only" for an entry that takes no writes, and nothing is sent.
    // Returns the text for the status bar of a refused value, empty when none.
    std::string Write(TPLCTag* Tag, const std::string& Value);
    // The function that writes a value of one 16-bit register (16 or 6), for the
    // entries activated from now on.
    void SetSingleWriteFunction(uint32_t Value) { FList.SetSingleWriteFunction(Value); }

    // Who hears of every value and state change besides the page (the trend): a
    // register's new value (numbers only: a string entry has none), and its new state
    // (also "not active" when it left the list), each named as the page names it.
    using TValueObserver = std::function<void(const std::string& Name, double Value)>;
    using TStateObserver = std::function<void(const std::string& Name, const std::string& State)>;
    void SetObservers(TValueObserver OnValue, TStateObserver OnState);

    // Moves every register to Driver (null: none) or Station, in one registration batch.
    void SetDriver(TProtocolDriver* Driver);
    void SetStation(int32_t Station);
    // The link is up or down; the registers were registered anew (TRegisterStates).
    void SetLinkUp(bool Up);
    void RegistrationsChanged();

    // The window is going: the page is told nothing more and the tags' events reach
    // nobody.
    void Quiet();
    // Frees every register tag, in one registration batch with its driver.
    void Release();

    // ---- Value handlers of the register tags ----
    // A value handed over by the driver's update thread: the debug line, then the page.
    void AsyncValueChanged(TObject* Sender, const TArrayOfDouble& Value);
    void AsyncStringChanged(TObject* Sender, const std::string& Value);
    void ValueChanged(TObject* Sender);
    void Updated(TObject* Sender);

private:
    // The timed debug line of the format Fmt with Tag's name and value (%s, %s).
    void TagLine(const char* Fmt, TPLCTag* Tag);
    // The refusal of a write before it goes out: told to the page, the text for the
    // status bar returned.
    std::string Refuse(TPLCTag* Tag, const std::string& Value, const char* Reason);

    IAppWindow& FWindow;
    IAppEnvironment& FEnvironment;
    // Owns the register tags (the list frees them when it drops them).
    TComponent FTagOwner{nullptr};
    TRegisterList FList;
    TRegisterStates FStates;
    TValueObserver FOnValue;
    TStateObserver FOnState;
};

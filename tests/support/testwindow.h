// TTestWindow: the program's core (TAppCore) with recording stand-ins for what only a
// window can do and for the system's clock, serial devices and debug output. Every
// call is kept in order so tests can check page calls, status texts, indicator colours
// and debug lines. Calls of the page's optional functions (made only when the page
// defines them) are kept apart from the others, in Optional, as the function call
// itself ("updateLinkState(...)"). Header only: tests that use it link the program's
// library (their file name starts test_app_). Main thread.
#pragma once

#include "appcore.h"
#include "apphost.h"
#include "mainthread.h"
#include "pagebridge.h"
#include "pageprotocol.h"

#include <cstdint>
#include <string>
#include <vector>

class TTestWindow : public IAppWindow, public IAppEnvironment {
public:
    TTestWindow() = default;
    ~TTestWindow() override { App.Shutdown(); }

    TWindowBounds Bounds;
    bool DeveloperPanel = false;
    std::vector<std::string> Errors;
    std::vector<std::string> Notices;
    std::vector<bool> CommIndicator;
    std::string DeviceText;
    std::vector<std::string> Scripts;
    std::vector<std::string> Optional;
    int InvalidValueBoxes = 0;
    int DeviceDialogPosts = 0;
    int TrendShown = 0;
    // The clock of the trend's samples: moved by the test.
    int64_t Now = 1714651200000;
    std::vector<std::string> SerialDevices;
    std::vector<std::string> Lines;

    bool HasLine(const std::string& Line) const {
        for (const std::string& l : Lines)
            if (l == Line)
                return true;
        return false;
    }

    // ---- The window ----
    TWindowBounds GetWindowBounds() override { return Bounds; }
    void SetWindowBounds(const TWindowBounds& B) override { Bounds = B; }
    void SetDeveloperPanelVisible(bool Visible) override { DeveloperPanel = Visible; }
    void InformError(const std::string& S) override { Errors.push_back(S); }
    void ShowNotice(const std::string& S) override { Notices.push_back(S); }
    void SetCommIndicator(bool Ok) override { CommIndicator.push_back(Ok); }
    void SetDeviceText(const std::string& Text) override { DeviceText = Text; }
    void ExecuteJavaScript(const std::string& Code) override {
        // if (typeof NAME === "function") NAME(...);
        const std::string guard = SJSIfDefined;
        if (Code.rfind(guard, 0) != 0) {
            Scripts.push_back(Code);
            return;
        }
        const size_t call = Code.find(SJSIsFunction);
        Optional.push_back(call == std::string::npos
                               ? Code
                               : Code.substr(call + std::string(SJSIsFunction).size()));
    }
    void ShowInvalidValueMessage() override { ++InvalidValueBoxes; }
    void PostDeviceDialog() override { ++DeviceDialogPosts; }
    void ShowTrend() override { ++TrendShown; }

    // ---- The system ----
    std::string NowText() override { return "DT"; }
    int64_t NowMs() override { return Now; }
    std::vector<std::string> SerialDeviceNames() override { return SerialDevices; }
    void DebugLine(const std::string& Line) override { Lines.push_back(Line); }

    // The core, made last and gone first, so the stand-ins outlive it.
    TAppCore App{*this, *this};
};

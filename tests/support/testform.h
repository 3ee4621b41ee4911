// TTestForm: the main window's toolkit-free logic (TForm1Core) with recording
// stand-ins for what only a window can do. Every call is kept in order so tests can
// check page calls, status texts, indicator colours and debug lines. Calls of the
// page's optional functions (made only when the page defines them) are kept apart
// from the others, in Optional, as the function call itself ("updateLinkState(...)").
// Header only: tests that use it link the program's library (their file name starts
// test_app_).
#pragma once

#include "mainthread.h"
#include "unit1core.h"

#include <string>
#include <vector>

class TTestForm : public TForm1Core {
public:
    TTestForm() : TForm1Core(nullptr) {}
    ~TTestForm() override { FormDestroy(); }

    std::string DTString() override { return "DT"; }

    TFormBounds Bounds;
    bool DeveloperPanel = false;
    std::vector<std::string> Errors;
    std::vector<bool> CommOk;
    std::string ComDevInfo;
    std::vector<std::string> Scripts;
    std::vector<std::string> Optional;
    int InvalidValueBoxes = 0;
    int SelectComDevPosts = 0;
    std::vector<std::string> SerialDevices;
    std::vector<std::string> Lines;

    // Page calls whose text starts with Prefix.
    std::vector<std::string> ScriptsStartingWith(const std::string& Prefix) const {
        std::vector<std::string> out;
        for (const std::string& s : Scripts)
            if (s.rfind(Prefix, 0) == 0)
                out.push_back(s);
        return out;
    }
    bool HasLine(const std::string& Line) const {
        for (const std::string& l : Lines)
            if (l == Line)
                return true;
        return false;
    }

protected:
    TFormBounds GetFormBounds() override { return Bounds; }
    void SetFormBounds(const TFormBounds& B) override { Bounds = B; }
    void SetDeveloperPanelVisible(bool Visible) override { DeveloperPanel = Visible; }
    void InformError(const std::string& S) override { Errors.push_back(S); }
    void SetCommOk(bool B) override { CommOk.push_back(B); }
    void SetComDevInfoText(const std::string& Text) override { ComDevInfo = Text; }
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
    void PostSelectComDev() override { ++SelectComDevPosts; }
    void LoadSerialPorts(std::vector<std::string>& List) override { List = SerialDevices; }
    void DebugLine(const std::string& Line) override { Lines.push_back(Line); }
};

// Helpers of the tag tests.
//
// TTagEventLog: records the events of tags in the order they fire. On("name") gives
// a plain event handler that logs "name"; OnAsync() and OnAsyncString() give the
// deferred value handlers, which log "async" and keep the value they received.
#pragma once

#include "exception.h"
#include "handler.h"
#include "protocoltypes.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

class TTagEventLog {
public:
    TTagEventLog() = default;
    TTagEventLog(const TTagEventLog&) = delete;
    TTagEventLog& operator=(const TTagEventLog&) = delete;

    THandler<TObject*> On(const std::string& Name) {
        FSinks.push_back({this, Name});
        return THandler<TObject*>(&FSinks.back(), &Notify);
    }
    THandler<TObject*, const TArrayOfDouble&> OnAsync() {
        return THandler<TObject*, const TArrayOfDouble&>(this, &AsyncValues);
    }
    THandler<TObject*, const std::string&> OnAsyncString() {
        return THandler<TObject*, const std::string&>(this, &AsyncString);
    }
    void Clear() {
        Events.clear();
        Senders.clear();
        AsyncArrays.clear();
        AsyncTexts.clear();
    }

    std::vector<std::string> Events;
    std::vector<TObject*> Senders;
    std::vector<TArrayOfDouble> AsyncArrays;
    std::vector<std::string> AsyncTexts;

private:
    struct TSink {
        TTagEventLog* Log;
        std::string Name;
    };
    static void Notify(void* Data, TObject* Sender) {
        auto* sink = static_cast<TSink*>(Data);
        sink->Log->Events.push_back(sink->Name);
        sink->Log->Senders.push_back(Sender);
    }
    static void AsyncValues(void* Data, TObject* Sender, const TArrayOfDouble& Values) {
        auto* log = static_cast<TTagEventLog*>(Data);
        log->Events.push_back("async");
        log->Senders.push_back(Sender);
        log->AsyncArrays.push_back(Values);
    }
    static void AsyncString(void* Data, TObject* Sender, const std::string& Text) {
        auto* log = static_cast<TTagEventLog*>(Data);
        log->Events.push_back("async");
        log->Senders.push_back(Sender);
        log->AsyncTexts.push_back(Text);
    }
    std::deque<TSink> FSinks;
};

// The text of the Exception that Call raises, or "" when it raises none.
inline std::string ExceptionText(const std::function<void()>& Call) {
    try {
        Call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// A small client of the Chromium DevTools protocol for tests of the desktop program:
// finds a page target through http://127.0.0.1:PORT/json/list, opens its WebSocket
// and sends commands, each answered within a bounded time. Also the little JSON
// reader the protocol needs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// A parsed JSON value.
struct TJson {
    enum TKind { jNull, jBool, jNumber, jString, jArray, jObject } Kind = jNull;
    bool Bool = false;
    double Number = 0;
    std::string String;
    std::vector<TJson> Array;
    std::map<std::string, TJson> Object;

    // The member Name of an object, or a null value.
    const TJson& operator[](const std::string& Name) const;
    bool IsNull() const { return Kind == jNull; }
};

// Parses Text; false (with Error set) when it is not one JSON value.
bool ParseJson(const std::string& Text, TJson& Value, std::string& Error);
// Text as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& Text);

class TDevToolsClient {
public:
    TDevToolsClient() = default;
    ~TDevToolsClient();
    TDevToolsClient(const TDevToolsClient&) = delete;
    TDevToolsClient& operator=(const TDevToolsClient&) = delete;

    // Waits at most TimeoutMs for a page target whose URL starts with UrlPrefix on
    // the DevTools port and connects to it. Returns an empty text, or what failed.
    std::string Connect(int Port, const std::string& UrlPrefix, int TimeoutMs);
    void Close();

    // Sends a command and waits for its answer; Result gets the answer's "result"
    // member. Returns an empty text, or what failed (an "error" answer included).
    std::string Call(const std::string& Method, const std::string& ParamsJson, TJson& Result,
                     int TimeoutMs = 10000);
    // Evaluates Expression in the page; Value gets the result as JSON (by value).
    // Returns an empty text, or what failed (an exception in the page included).
    std::string Evaluate(const std::string& Expression, TJson& Value, int TimeoutMs = 10000);
    // Evaluate for an expression whose value is a string; on failure the text starts "!".
    std::string EvaluateString(const std::string& Expression, int TimeoutMs = 10000);

private:
    bool SendText(const std::string& Text);
    // One complete text message, or false on failure or timeout.
    bool ReceiveText(std::string& Text, int TimeoutMs);
    bool ReadExact(char* Buffer, size_t Size, int TimeoutMs);

    int FSocket = -1;
    int FNextId = 1;
    std::string FPending;
};

// GET of Path on 127.0.0.1:Port; the body, or an empty text with Error set.
std::string HttpGet(int Port, const std::string& Path, std::string& Error, int TimeoutMs = 2000);

#include "devtools.h"

#include "childprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// operator[] hands back this value for a missing member or a non-object, so lookups such as
// message["error"]["message"] can be chained without checks.
const TJson NullJson;

// ---- JSON ---------------------------------------------------------------------------

class TJsonReader {
public:
    // Holds a reference to the text, which must outlive the reader. i is the read position and, on
    // failure, the offset named in the error.
    explicit TJsonReader(const std::string& text) : s(text) {}

    bool Document(TJson& v, std::string& error) {
        // After the value only blanks may follow. Any other trailing text fails.
        if (!Value(v, 0) || (Blank(), i != s.size())) {
            error = "bad JSON at " + std::to_string(i);
            return false;
        }
        return true;
    }

private:
    void Blank() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }
    bool Literal(const char* word) {
        const size_t n = std::strlen(word);
        // Near the end of the text, compare sees a shorter tail, which does not match.
        if (s.compare(i, n, word) != 0)
            return false;
        i += n;
        return true;
    }
    // Writes one code point as UTF-8 in one to four bytes: 0xE9 gives 0xC3 0xA9.
    static void PutUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    bool Hex4(unsigned& cp) {
        if (i + 4 > s.size())
            return false;
        cp = unsigned(std::stoul(s.substr(i, 4), nullptr, 16));
        i += 4;
        return true;
    }
    bool String(std::string& out) {
        // Callers make sure i is inside the text before this check.
        if (s[i] != '"')
            return false;
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size())
                return false;
            c = s[i++];
            switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!Hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
                    i += 2;
                    unsigned low = 0;
                    if (!Hex4(low))
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                PutUtf8(out, cp);
                break;
            }
            // Any other escaped character is kept as it is.
            default:
                out += c; // \" \\ \/
            }
        }
        // Running out of text before the closing quote fails.
        if (i >= s.size())
            return false;
        ++i;
        return true;
    }
    // The members of an object or the elements of an array, up to Close.
    template <class F> bool Items(char Close, F&& Item) {
        // Skips the opening bracket at i. An empty "[]" or "{ }" ends at once, while a trailing
        // comma fails because Item finds no value.
        ++i;
        Blank();
        if (i < s.size() && s[i] == Close)
            return ++i, true;
        for (;;) {
            if (!Item())
                return false;
            Blank();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            // After an item only ',' or Close may follow.
            return i < s.size() && s[i++] == Close;
        }
    }
    bool Value(TJson& v, int depth) {
        // Nesting deeper than 64 levels fails instead of recursing further.
        if (depth > 64)
            return false;
        Blank();
        if (i >= s.size())
            return false;
        const char c = s[i];
        if (c == '{') {
            v.Kind = TJson::jObject;
            return Items('}', [&] {
                Blank();
                std::string name;
                if (i >= s.size() || !String(name))
                    return false;
                Blank();
                if (i >= s.size() || s[i++] != ':')
                    return false;
                return Value(v.Object[name], depth + 1);
            });
        }
        if (c == '[') {
            v.Kind = TJson::jArray;
            return Items(']', [&] {
                v.Array.emplace_back();
                return Value(v.Array.back(), depth + 1);
            });
        }
        if (c == '"') {
            v.Kind = TJson::jString;
            return String(v.String);
        }
        if (Literal("true")) {
            v.Kind = TJson::jBool;
            v.Bool = true;
            return true;
        }
        if (Literal("false")) {
            v.Kind = TJson::jBool;
            return true;
        }
        // null changes nothing in v but the read position.
        if (Literal("null"))
            return true;
        size_t used = 0;
        try {
            // Any other text is tried as a number. stod looks at up to 64 characters, used tells
            // how far it read, and text that is no number makes stod throw, which fails the parse.
            v.Number = std::stod(s.substr(i, 64), &used);
        } catch (...) {
            return false;
        }
        v.Kind = TJson::jNumber;
        i += used;
        return true;
    }

    const std::string& s;
    size_t i = 0;
};

int ConnectLoopback(int port, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    // 1500 ms becomes 1 s and 500000 µs. On Linux SO_SNDTIMEO also limits how long connect blocks,
    // and a value of 0 means no limit.
    timeval tv{timeoutMs / 1000, suseconds_t{timeoutMs % 1000} * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. An interrupted send
        // is retried.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads until the peer closes or the deadline passes.
std::string ReadAll(int fd, Clock::time_point deadline) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Stops at the deadline, on a poll error, or when recv returns 0 at the peer's close, and
        // returns whatever arrived so far.
        if (::poll(&p, 1, MsLeft(deadline)) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    return out;
}

std::string Base64(const unsigned char* data, size_t size) {
    // Base64: each 3 input bytes become 4 characters, and a short last group is padded with '='. A
    // 16-byte key gives 22 characters and "==".
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) |
                           (i + 2 < size ? data[i + 2] : 0);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < size ? table[(v >> 6) & 63] : '=';
        out += i + 2 < size ? table[v & 63] : '=';
    }
    return out;
}

} // namespace

const TJson& TJson::operator[](const std::string& Name) const {
    if (Kind != jObject)
        return NullJson;
    const auto it = Object.find(Name);
    return it == Object.end() ? NullJson : it->second;
}

bool ParseJson(const std::string& Text, TJson& Value, std::string& Error) {
    // Value is reset first, so nothing from an earlier parse remains in it.
    Value = TJson();
    return TJsonReader(Text).Document(Value, Error);
}

std::string JsonQuote(const std::string& Text) {
    std::string out = "\"";
    for (const char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string HttpGet(int Port, const std::string& Path, std::string& Error, int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    const int fd = ConnectLoopback(Port, TimeoutMs);
    if (fd < 0) {
        Error = std::string("connect: ") + std::strerror(errno);
        return "";
    }
    // Connection: close makes the server end the connection after its answer, which is how ReadAll
    // knows it has everything.
    const std::string request = "GET " + Path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) +
                                "\r\nConnection: close\r\n\r\n";
    std::string response;
    if (SendAll(fd, request))
        response = ReadAll(fd, deadline);
    ::close(fd);
    const size_t body = response.find("\r\n\r\n");
    // Any status is accepted as long as the reply starts like HTTP/1.1 and has an end of headers.
    // Only the body after the first blank line is returned.
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || body == std::string::npos) {
        Error = "no HTTP answer";
        return "";
    }
    return response.substr(body + 4);
}

TDevToolsClient::~TDevToolsClient() {
    Close();
}

void TDevToolsClient::Close() {
    if (FSocket >= 0)
        ::close(FSocket);
    // A socket of -1 marks the client as closed, and SendText then fails.
    FSocket = -1;
    FPending.clear();
}

std::string TDevToolsClient::Connect(int Port, const std::string& UrlPrefix, int TimeoutMs) {
    Close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::string wsUrl, lastError = "no page target";
    // Retries every 100 ms until the deadline, keeping the last error to report.
    while (wsUrl.empty()) {
        std::string error;
        const std::string body = HttpGet(Port, "/json/list", error);
        TJson list;
        if (!body.empty() && ParseJson(body, list, error)) {
            // A page whose url starts with UrlPrefix qualifies, and the last one in the list wins.
            // An empty prefix matches any page.
            for (const TJson& target : list.Array)
                if (target["type"].String == "page" &&
                    target["url"].String.rfind(UrlPrefix, 0) == 0)
                    wsUrl = target["webSocketDebuggerUrl"].String;
        } else {
            lastError = error;
        }
        if (wsUrl.empty()) {
            if (MsLeft(deadline) == 0)
                return "DevTools: " + lastError;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // ws://127.0.0.1:PORT/devtools/page/ID
    const size_t path = wsUrl.find('/', std::strlen("ws://"));
    if (wsUrl.rfind("ws://", 0) != 0 || path == std::string::npos)
        return "DevTools: unexpected socket address " + wsUrl;
    // The +1 keeps the timeout above 0, which SO_SNDTIMEO would take as no limit.
    FSocket = ConnectLoopback(Port, MsLeft(deadline) + 1);
    if (FSocket < 0)
        return std::string("DevTools connect: ") + std::strerror(errno);

    unsigned char key[16];
    std::random_device random;
    for (unsigned char& b : key)
        b = static_cast<unsigned char>(random());
    const std::string request = "GET " + wsUrl.substr(path) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " +
                                Base64(key, sizeof key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(FSocket, request))
        return "DevTools: handshake not sent";
    std::string answer;
    // The answer is read one byte at a time, so no byte of a frame that follows the headers is
    // taken from the socket. The +1000 below gives it a second past the connect deadline.
    while (answer.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (!ReadExact(&c, 1, MsLeft(deadline) + 1000))
            return "DevTools: no handshake answer";
        answer += c;
    }
    // Only a 101 status means the upgrade was accepted.
    if (answer.find(" 101 ") == std::string::npos)
        return "DevTools: handshake refused: " + answer.substr(0, answer.find('\r'));
    return "";
}

bool TDevToolsClient::SendText(const std::string& Text) {
    std::string frame;
    frame += char(0x81); // final text frame
    const size_t n = Text.size();
    // The length goes in 7 bits up to 125. Otherwise a marker of 126 is followed by 2 big-endian
    // bytes, or 127 by 8 bytes. The 0x80 bit marks the frame as masked, so 200 bytes give 0xFE
    // 0x00 0xC8.
    if (n < 126) {
        frame += char(0x80 | n);
    } else if (n < 65536) {
        frame += char(0x80 | 126);
        frame += char(n >> 8);
        frame += char(n & 0xFF);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((uint64_t(n) >> shift) & 0xFF);
    }
    // Client frames are masked; the mask needs no secrecy here.
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // Each payload byte is XORed with the mask byte at its position modulo 4.
    for (size_t i = 0; i < n; ++i)
        frame += char(Text[i] ^ mask[i % 4]);
    return FSocket >= 0 && SendAll(FSocket, frame);
}

// Loops until Size bytes have arrived, retrying an interrupted poll or recv. A timeout, an error
// or a closed peer returns false with the buffer partly filled.
bool TDevToolsClient::ReadExact(char* Buffer, size_t Size, int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    size_t done = 0;
    while (done < Size) {
        pollfd p{FSocket, POLLIN, 0};
        const int ready = ::poll(&p, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(FSocket, Buffer + done, Size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool TDevToolsClient::ReceiveText(std::string& Text, int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    Text.clear();
    for (;;) {
        unsigned char head[2];
        if (!ReadExact(reinterpret_cast<char*>(head), 2, MsLeft(deadline)))
            return false;
        // The low 7 bits give the length. 126 or 127 means a 2-byte or 8-byte big-endian length
        // follows.
        uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            unsigned char ext[8];
            const size_t bytes = size == 126 ? 2 : 8;
            // Once the header has arrived, the rest of the frame gets a second beyond the
            // deadline, so it is not cut off halfway.
            if (!ReadExact(reinterpret_cast<char*>(ext), bytes, MsLeft(deadline) + 1000))
                return false;
            size = 0;
            for (size_t i = 0; i < bytes; ++i)
                size = (size << 8) | ext[i];
        }
        std::string payload(size_t(size), '\0');
        if (size > 0 && !ReadExact(payload.data(), payload.size(), MsLeft(deadline) + 1000))
            return false;
        const int opcode = head[0] & 0x0F;
        // A close frame ends reception as a failure.
        if (opcode == 0x8)
            return false; // closed
        if (opcode == 0x9 || opcode == 0xA)
            continue; // ping and pong carry nothing for us
        Text += payload;
        // The top bit marks the last frame of a message. Until it comes, continuation frames keep
        // appending to Text.
        if (head[0] & 0x80)
            return true;
    }
}

std::string TDevToolsClient::Call(const std::string& Method, const std::string& ParamsJson,
                                  TJson& Result, int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    // Each call takes the next id, so its answer can be told apart from events and from older
    // answers.
    const int id = FNextId++;
    // An empty ParamsJson sends an empty object. Otherwise ParamsJson must already be JSON text.
    if (!SendText("{\"id\":" + std::to_string(id) + ",\"method\":" + JsonQuote(Method) +
                  ",\"params\":" + (ParamsJson.empty() ? "{}" : ParamsJson) + "}"))
        return "DevTools: not connected";
    for (;;) {
        std::string text, error;
        if (!ReceiveText(text, MsLeft(deadline)))
            return "DevTools: no answer to " + Method;
        TJson message;
        if (!ParseJson(text, message, error))
            return "DevTools: " + error;
        if (message["id"].Kind != TJson::jNumber || int(message["id"].Number) != id)
            continue; // an event, or the answer to an earlier call that timed out
        // An error member fails the call with its message. Otherwise the result member is the
        // answer, and it is an empty value when absent.
        if (!message["error"].IsNull())
            return "DevTools: " + Method + " failed: " + message["error"]["message"].String;
        Result = message["result"];
        return "";
    }
}

std::string TDevToolsClient::Evaluate(const std::string& Expression, TJson& Value, int TimeoutMs) {
    TJson result;
    // returnByValue asks for the value itself as JSON rather than a handle to it.
    std::string error = Call(
        "Runtime.evaluate", "{\"expression\":" + JsonQuote(Expression) + ",\"returnByValue\":true}",
        result, TimeoutMs);
    if (!error.empty())
        return error;
    // An exception thrown by the expression is reported with its description instead of a value.
    if (!result["exceptionDetails"].IsNull())
        return "page exception: " + result["exceptionDetails"]["exception"]["description"].String;
    Value = result["result"]["value"];
    // undefined becomes an empty TJson, so callers see no value.
    if (result["result"]["type"].String == "undefined")
        Value = TJson();
    return "";
}

std::string TDevToolsClient::EvaluateString(const std::string& Expression, int TimeoutMs) {
    TJson value;
    const std::string error = Evaluate(Expression, value, TimeoutMs);
    // Errors come back with a leading '!', and a non-string value as "!not a string", so one text
    // carries either outcome.
    if (!error.empty())
        return "!" + error;
    return value.Kind == TJson::jString ? value.String : "!not a string";
}

#include "inifile.h"

#include "crossfile.h"
#include "exception.h"
#include "textutils.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A settings file that cannot be written: the file name, the system's reason.
constexpr const char* SIniWriteFailedFmt = "Cannot write the settings file %s: %s";

// The file as lines without their terminators. Each line keeps the terminator it
// had ("\r\n" or "\n"; empty for a last line without one), so a write changes only
// the line it writes: a stray carriage return at the end of another line's value
// stays. Lines added get the terminator of the file's first line.
struct TIniText {
    std::vector<std::string> Lines;
    std::vector<std::string> Ends;
    std::string Eol = "\n";

    void Insert(size_t At, std::string Line) {
        Lines.insert(Lines.begin() + std::ptrdiff_t(At), std::move(Line));
        Ends.insert(Ends.begin() + std::ptrdiff_t(At), Eol);
    }
    void Append(std::string Line) { Insert(Lines.size(), std::move(Line)); }
};

TIniText LoadText(const std::string& fileName) {
    TIniText text;
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return text;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string all = buffer.str();
    size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        const bool terminated = end != std::string::npos;
        if (!terminated)
            end = all.size();
        std::string line = all.substr(start, end - start);
        std::string lineEnd = terminated ? "\n" : "";
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (terminated)
                lineEnd = "\r\n";
        }
        if (first && terminated)
            text.Eol = lineEnd;
        first = false;
        text.Lines.push_back(std::move(line));
        text.Ends.push_back(std::move(lineEnd));
        start = end + 1;
    }
    return text;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool IsComment(const std::string& trimmed) {
    return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

// Section name of a header line "[name]", or false when the line is none.
bool SectionOf(const std::string& line, std::string& name) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] != '[')
        return false;
    const size_t close = t.find(']');
    name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// Key of a "key=value" line, or false for blank lines, comments and lines without "=".
bool KeyOf(const std::string& line, std::string& key, std::string& value) {
    const std::string t = Trim(line);
    if (t.empty() || IsComment(t) || t[0] == '[')
        return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    return true;
}

struct TLocation {
    long SectionLine = -1; // header of the first matching section
    long LastLine = -1;    // last non-blank line of that section (the header if empty)
    long KeyLine = -1;     // the first matching key in a matching section
    std::string Value;
};

TLocation Locate(const TIniText& text, const std::string& section, const std::string& ident) {
    TLocation loc;
    bool inSection = false, inFirst = false;
    for (size_t i = 0; i < text.Lines.size(); ++i) {
        const std::string& line = text.Lines[i];
        std::string name, key, value;
        if (SectionOf(line, name)) {
            inSection = SameText(name, section);
            inFirst = inSection && loc.SectionLine < 0;
            if (inFirst) {
                loc.SectionLine = long(i);
                loc.LastLine = long(i);
            }
            continue;
        }
        if (inFirst && !Trim(line).empty())
            loc.LastLine = long(i);
        if (inSection && loc.KeyLine < 0 && KeyOf(line, key, value) && SameText(key, ident)) {
            loc.KeyLine = long(i);
            loc.Value = value;
        }
    }
    return loc;
}

std::string SystemError(const std::string& fileName, int err) {
    return FormatText(SIniWriteFailedFmt, fileName.c_str(), SysErrorMessage(err).c_str());
}

// Replaces the file with the whole text at once, so a reader never sees a
// half-written file.
void SaveText(const std::string& fileName, const TIniText& text) {
    std::string data;
    for (size_t i = 0; i < text.Lines.size(); ++i) {
        data += text.Lines[i];
        data += text.Ends[i].empty() ? text.Eol : text.Ends[i];
    }
    if (const int err = ReplaceFileContents(fileName, data))
        throw Exception(SystemError(fileName, err));
}

// A signed 32-bit decimal number with an optional sign and nothing else.
bool ParseDecimal(const std::string& s, int32_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    if (i >= s.size())
        return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
        if (v > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    out = int32_t(v);
    return true;
}

// The key in File, else in Fallback (when named); false when neither holds it.
bool FindKey(const std::string& File, const std::string& Fallback, const std::string& Section,
             const std::string& Ident, TLocation& Loc) {
    Loc = Locate(LoadText(File), Section, Ident);
    if (Loc.KeyLine < 0 && !Fallback.empty())
        Loc = Locate(LoadText(Fallback), Section, Ident);
    return Loc.KeyLine >= 0;
}

} // namespace

TIniFile::TIniFile(const std::string& FileName) : FFileName(FileName) {}

bool TIniFile::SectionExists(const std::string& Section) const {
    if (Locate(LoadText(FFileName), Section, std::string()).SectionLine >= 0)
        return true;
    return !FFallbackFile.empty() &&
           Locate(LoadText(FFallbackFile), Section, std::string()).SectionLine >= 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    TLocation loc;
    return FindKey(FFileName, FFallbackFile, Section, Ident, loc);
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    TLocation loc;
    return FindKey(FFileName, FFallbackFile, Section, Ident, loc) ? loc.Value : Default;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Ident,
                              int32_t Default) const {
    int32_t value = 0;
    return ParseDecimal(ReadString(Section, Ident, std::string()), value) ? value : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
    const std::string value = ReadString(Section, Ident, std::string());
    return value.empty() ? Default : value[0] == '1';
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident,
                           const std::string& Value) {
    TIniText text = LoadText(FFileName);
    const TLocation loc = Locate(text, Section, Ident);
    const std::string line = Ident + "=" + Value;
    if (loc.KeyLine >= 0) {
        text.Lines[size_t(loc.KeyLine)] = line;
    } else if (loc.SectionLine >= 0) {
        text.Insert(size_t(loc.LastLine + 1), line);
    } else {
        if (!text.Lines.empty() && !Trim(text.Lines.back()).empty())
            text.Append(std::string());
        text.Append("[" + Section + "]");
        text.Append(line);
    }
    SaveText(FFileName, text);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value) {
    WriteString(Section, Ident, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

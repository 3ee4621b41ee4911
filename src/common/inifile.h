// INI settings file: sections of key=value lines. Section and key names match
// without regard to letter case. Every read looks at the file as it is on disk, and
// every write re-reads it, changes the one key and replaces the file at once (a
// temporary file renamed over it), so the file is complete after each write and
// hand-made changes to other keys, unknown sections and comments are kept.
// A fallback file, when set, is read (never written) for a key the file does not
// hold: a read-only copy of the settings beneath the user's own.
//
// Threads: one object on one thread at a time; it keeps no file open.
#pragma once

#include <cstdint>
#include <string>

class TIniFile {
public:
    explicit TIniFile(const std::string& FileName);
    virtual ~TIniFile() = default;
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const std::string& GetFileName() const { return FFileName; }
    // The file read for the keys this one lacks (empty: none).
    const std::string& GetFallbackFile() const { return FFallbackFile; }
    void SetFallbackFile(const std::string& FileName) { FFallbackFile = FileName; }

    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;

    // The text after the equals sign (blanks around it removed), or Default when
    // the section or key is missing.
    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // A signed 32-bit decimal integer; a missing, empty or unparseable value (or
    // one outside the range) gives Default.
    int32_t ReadInteger(const std::string& Section, const std::string& Ident,
                        int32_t Default) const;
    // A missing or empty value gives Default; otherwise true exactly when the
    // value's first character is "1".
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;

    // Sets the key (adding it to the section, and the section to the file, when
    // missing) and writes the file. Raises Exception when the file cannot be
    // written; the file on disk is then unchanged.
    void WriteString(const std::string& Section, const std::string& Ident,
                     const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

private:
    std::string FFileName;
    std::string FFallbackFile;
};

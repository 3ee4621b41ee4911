// TSparseString: a text that most objects of a kind leave empty (a component's name,
// a tag's long address), kept in one pointer: an empty text takes no memory beyond
// it, a set one a memory block of its own. Not synchronised: its owner's rules apply.
#pragma once

#include <memory>
#include <string>

class TSparseString {
public:
    TSparseString() = default;
    TSparseString(const TSparseString& Other) { *this = Other.Get(); }
    TSparseString& operator=(const TSparseString& Other) { return *this = Other.Get(); }

    const std::string& Get() const { return FText ? *FText : Empty(); }
    bool IsEmpty() const { return !FText; }
    TSparseString& operator=(const std::string& Value) {
        if (Value.empty())
            FText.reset();
        else if (FText)
            *FText = Value;
        else
            FText = std::make_unique<std::string>(Value);
        return *this;
    }
    friend bool operator==(const TSparseString& A, const std::string& B) { return A.Get() == B; }
    friend bool operator==(const TSparseString& A, const TSparseString& B) {
        return A.Get() == B.Get();
    }

private:
    static const std::string& Empty() {
        static const std::string empty;
        return empty;
    }
    std::unique_ptr<std::string> FText;
};

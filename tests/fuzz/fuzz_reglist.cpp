// libFuzzer target: the register list text of activate_mbregs. Each input replaces
// (or, now and then, extends) the page's register list, with the Modbus TCP driver
// the program uses registering every tag. Whatever the text: each piece is an entry
// (plain number or the longer form with station, table, bit, type and order) or a
// refusal that says why; no entry reaches outside its Modbus table, the list, the
// tags' owner and the driver agree on which tags exist, the page finds each entry
// by its name, and only the system's own error is raised.
#include "entrytags.h"
#include "exception.h"
#include "fuzzsupport.h"
#include "plctagnumber.h"
#include "registerentry.h"
#include "registerlist.h"
#include "registerlistrig.h"
#include "splittext.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One piece of the list read as an entry: a refusal always says why; an accepted
// entry lies inside the Modbus tables, at a station a request can name.
void CheckEntry(const std::string& Piece) {
    const TEntryParse parsed = ParseRegisterEntry(Piece);
    if (!parsed.Ok) {
        FuzzCheck(!parsed.Error.empty());
        return;
    }
    const TRegisterEntry& e = parsed.Entry;
    FuzzCheck(e.Address + e.Width() - 1 <= 65535);
    FuzzCheck(e.Width() >= 1 && e.Width() <= 125);
    FuzzCheck(e.Station >= kCurrentStation && e.Station <= 247);
    FuzzCheck(e.Bit >= -1 && e.Bit <= 15);
    FuzzCheck(!e.Plain() || e.PageName() == std::to_string(e.Address));
    FuzzCheck(e.Plain() || e.PageName() == Piece);
    FuzzCheck(!e.BitTable() || (e.Bit < 0 && e.Type == TEntryType::U16));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TRegisterListRig rig;
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    const int32_t pieces = PieceCount(text, '|');
    FuzzCheck(size_t(pieces) == SplitText(text, '|').size());
    if (pieces <= 4096)
        for (const std::string& piece : SplitText(text, '|'))
            CheckEntry(piece);

    // Extending is tried while the list is short, so the list stays bounded.
    const bool append = Size > 0 && (Data[0] & 1) && rig.List.Count() < 2000;
    const int32_t before = append ? rig.List.Count() : 0;
    try {
        rig.List.Activate(text, &rig.Owner, append);
    } catch (const Exception&) {
        // A refused piece or list; the rest is checked below all the same.
    }

    const int32_t count = rig.List.Count();
    FuzzCheck(count <= before + pieces);
    FuzzCheck(pieces > kMaxRegisterListEntries || count >= before);
    // The owner holds the driver and exactly the list's tags; the driver has them all.
    FuzzCheck(rig.Owner.ComponentCount() == count + 1);
    FuzzCheck(rig.Driver->GetTagCount() == count);
    for (int32_t i = 0; i < count; ++i) {
        TPLCTag* tag = rig.List.Items(i);
        const TRegisterEntry* entry = EntryOf(tag);
        FuzzCheck(entry != nullptr);
        // Every tag lies inside its table, whole; strings are string tags.
        FuzzCheck(tag->GetMemAddress() + entry->Width() - 1 <= 65535);
        FuzzCheck(uint32_t(tag->GetDeviceNeeds().Size) == entry->Width());
        FuzzCheck((dynamic_cast<TPLCString*>(tag) != nullptr) == (entry->Type == TEntryType::Str));
        FuzzCheck(tag->GetProtocolDriver() == rig.Driver);
        FuzzCheck(rig.Driver->IsMyTag(tag));
        // Station 0 is for broadcast writes only: never scanned.
        FuzzCheck(tag->IsValidTag() == (tag->GetPLCStation() != 0));
        FuzzCheck(int32_t(tag->GetPLCStation()) ==
                  (entry->Station == kCurrentStation ? 1 : entry->Station));
        // The page finds each entry by the name the callbacks give it.
        FuzzCheck(rig.List.FindText(entry->PageName()) != nullptr);
    }
    return 0;
}

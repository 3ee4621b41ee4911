// libFuzzer target: the register list text of activate_mbregs. Each input replaces
// (or, now and then, extends) the page's register list, with the Modbus TCP driver
// the program uses registering every tag. Whatever the text: no address outside the
// Modbus registers gets a tag, the list, the tags' owner and the driver agree on
// which tags exist, and only the system's own error is raised.
#include "exception.h"
#include "fuzzsupport.h"
#include "plctagnumber.h"
#include "registerlist.h"
#include "registerlistrig.h"
#include "splittext.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TRegisterListRig rig;
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    const int32_t pieces = PieceCount(text, '|');
    FuzzCheck(size_t(pieces) == SplitText(text, '|').size());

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
        auto* tag = dynamic_cast<TPLCTagNumber*>(rig.List.Items(i));
        FuzzCheck(tag != nullptr);
        FuzzCheck(tag->GetMemAddress() <= 65535);
        FuzzCheck(tag->GetProtocolDriver() == rig.Driver);
        FuzzCheck(rig.Driver->IsMyTag(tag));
        FuzzCheck(tag->IsValidTag());
        FuzzCheck(rig.List.Find(int32_t(tag->GetMemAddress())) != nullptr);
    }
    return 0;
}

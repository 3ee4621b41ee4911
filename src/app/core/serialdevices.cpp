#include "serialdevices.h"

namespace {

// A stable name's label drops the bus prefix, and the interface and port from the
// interface mark on.
constexpr const char* SByIdBusPrefix = "usb-";
constexpr const char* SByIdInterfaceMark = "-if";

} // namespace

TSerialDevice OfferedSerialDevice(const std::string& Node, const std::string& SystemName,
                                  const std::string& StableFolder, const std::string& StableEntry) {
    if (StableEntry.empty())
        return {Node, Node};
    return {StableFolder + "/" + StableEntry,
            StableNameLabel(StableEntry) + " (" + SystemName + ")"};
}

std::string StableNameLabel(const std::string& ByIdEntry) {
    std::string label = ByIdEntry;
    const std::string bus = SByIdBusPrefix;
    if (label.compare(0, bus.size(), bus) == 0)
        label.erase(0, bus.size());
    const size_t iface = label.rfind(SByIdInterfaceMark);
    if (iface != std::string::npos && iface > 0)
        label.erase(iface);
    // Underscores stand for blanks (a run of them for one); none at the ends.
    std::string readable;
    for (const char c : label) {
        if (c != '_')
            readable += c;
        else if (!readable.empty() && readable.back() != ' ')
            readable += ' ';
    }
    while (!readable.empty() && readable.back() == ' ')
        readable.pop_back();
    return readable.empty() ? ByIdEntry : readable;
}

std::vector<std::string> SystemSerialDeviceNames() {
    std::vector<std::string> names;
    for (const TSerialDevice& device : SystemSerialDevices())
        names.push_back(device.Name);
    return names;
}

// What a store holds, for comparing stores: every listed entry with its data.
#ifndef STORECONTENT_H
#define STORECONTENT_H

#include "FlashContainers.h"

#include <memory>
#include <string>
#include <vector>

// Reads a whole store into plain values, so that two stores can be compared with == and printed
// when they differ. ReadContent fills a StoreContent with the state and one StoreEntry per listed
// container, and Describe turns that into a short line. Equality covers metadata, start address
// and data, so the same container moved to another address counts as different.
struct StoreEntry {
    FlashContainersMetadata md;
    unsigned int start;
    std::vector<unsigned char> data;
    bool operator==(const StoreEntry& o) const { return md == o.md && start == o.start && data == o.data; }
};

struct StoreContent {
    eFlashStoreState state = e_flashStoreInvalid;
    std::vector<StoreEntry> entries;
    bool operator==(const StoreContent& o) const { return state == o.state && entries == o.entries; }
};

inline StoreContent ReadContent(FlashIface& flash, const FlashGeometry& geometry)
{
    StoreContent c;
    FlashContainers store(&flash, geometry);
    c.state = store.CheckFormat();
    // A store that fails validation yields no entries, so two stores rejected with the same state
    // compare equal whatever their bytes.
    if (c.state != e_flashStoreValid)
        return c;
    std::unique_ptr<AppendContainerInfoList> list(store.GetAppendContainerInfoList(false, false));
    for (const AppendContainerInfo* e : *list) {
        StoreEntry s{*e, e->GetStartAddress(), std::vector<unsigned char>(e->GetNumDataBytes())};
        // Empty containers skip the read. A failed read marks the whole content as a read error,
        // yet the entry stays, with its size.
        if (!s.data.empty() && !store.ExtractToFileOrBuffer(e->GetStartAddress(), e->GetNumDataBytes(), nullptr, s.data.data()))
            c.state = e_flashStoreReadError;
        c.entries.push_back(s);
    }
    return c;
}

inline std::string Describe(const StoreContent& c)
{
    std::string s = c.state == e_flashStoreValid ? "valid:" : c.state == e_flashStoreInvalid ? "invalid" : "read error";
    for (const StoreEntry& e : c.entries)
        s += " " + std::to_string(e.md.GetID()) + "@" + std::to_string(e.start) + "+" + std::to_string(e.data.size());
    return s;
}

#endif

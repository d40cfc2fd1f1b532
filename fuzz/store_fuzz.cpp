// Container-store images from outside (a device's flash, a simulation file):
// validation must give one verdict at every buffer size, listing must only
// hand out entries inside the data area, and an insert on the image must
// either succeed with exactly the expected table and data, or change nothing.
#include "FlashContainers.h"
#include "StoreContent.h"
#include "TestFlash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A small flash keeps every input cheap: 32 blocks of 4 KiB; the input is the
// image from address 0, the rest erased.
const FlashGeometry kGeometry(32, 0x1000);

eFlashStoreState Verdict(FlashIface& flash, unsigned int n)
{
    FlashContainersState state;
    memset(&state, 0, sizeof(state));
    state.expectedFlashBytes = kGeometry.Bytes();
    FlXBuffer buffer(n);
    if (FlashContainers_RunValidateFormat(&flash, &state, &buffer))
        return e_flashStoreValid;
    return (state.flags & FCS_READ_ERROR) ? e_flashStoreReadError : e_flashStoreInvalid;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RamFlash flash(kGeometry.numBlocks, kGeometry.blockSize);
    memcpy(flash.Bytes().data(), data, size < flash.Bytes().size() ? size : flash.Bytes().size());

    const eFlashStoreState verdict = Verdict(flash, 256);
    for (unsigned int n : {16u, 32u, 64u, 128u})
        if (Verdict(flash, n) != verdict)
            std::abort();
    if (verdict == e_flashStoreReadError)
        std::abort(); // the flash never fails here

    const StoreContent before = ReadContent(flash, kGeometry);
    FlashContainers store(&flash, kGeometry);
    std::unique_ptr<AppendContainerInfoList> table(store.GetAppendContainerInfoList(true, false));
    unsigned int blobSize = 0;
    if (verdict == e_flashStoreValid && !store.GetMasterBlobSize(&blobSize))
        std::abort();
    for (const AppendContainerInfo* e : *table) {
        if (e->GetStartAddress() < blobSize || e->GetEndAddress() > kGeometry.Bytes())
            std::abort();
        unsigned int start = 0, length = 0;
        if (store.FindContainer(e->GetID(), &start, &length, nullptr)
            && (start < blobSize || (unsigned long long)start + length > kGeometry.Bytes()))
            std::abort();
    }

    // Insert one small container, keeping everything listed.
    static const unsigned char payload[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    FlashContainersInsertInfoList insert(true);
    insert.Append(new FlashContainersInsertInfo(sizeof(payload), payload, 0xFFFFFFF0u, 1, 2, "fuzz", nullptr));
    AppendContainerInfoList none;
    const std::vector<unsigned char> image = flash.Bytes();
    bool ok = store.Insert(kGeometry, insert, 0, 0, *table, none, nullptr);
    const StoreContent after = ReadContent(flash, kGeometry);
    if (!ok) {
        if (flash.Bytes() != image)
            std::abort(); // refused inserts write nothing here (the flash never fails)
        return 0;
    }
    if (after.state != e_flashStoreValid)
        std::abort();
    // Every container that was listed (first of each id) is still there with its data.
    for (const AppendContainerInfo* k : *table) {
        bool found = false;
        for (const StoreEntry& s : after.entries)
            if (s.md.GetID() == k->GetID()) {
                for (const StoreEntry& b : before.entries)
                    if (b.md.GetID() == k->GetID() && b.start == k->GetStartAddress())
                        found = s.data == b.data && s.md == b.md;
            }
        if (!found)
            std::abort();
    }
    bool inserted = false;
    for (const StoreEntry& s : after.entries)
        inserted = inserted || (s.md.GetID() == 0xFFFFFFF0u && s.data.size() == sizeof(payload)
                                && memcmp(s.data.data(), payload, sizeof(payload)) == 0);
    if (!inserted || after.entries.size() != table->GetCount() + 1)
        std::abort();
    return 0;
}

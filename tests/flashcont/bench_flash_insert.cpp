// Flash wear and traffic per container insert, against the physical floor.
//
// Runs a sequence of inserts on a counting in-memory flash (strict NOR: a
// program that needs an erase fails) and prints, per insert, the erases and
// bytes programmed next to the floor: the blocks overlapped by the new data
// plus the header block, and the new data plus the table's bytes.
#include "FlashContainers.h"
#include "TestFlash.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Step {
    const char* what;
    std::vector<unsigned int> sizes; // containers to insert
    bool removeOldest;               // remove the lowest container too
};

} // namespace

int main()
{
    const FlashGeometry g = FlashContainers::GetFlashGeometry();
    RamFlash ram(g.numBlocks, g.blockSize);
    ram.EraseWholeFlash();
    ram.strict = true;
    CountingFlash flash(ram, g.numBlocks);
    FlashContainers store(&flash, g);

    const Step steps[] = {
        {"first container, 100 KiB", {100 * 1024}, false},
        {"second container, 3 x 20 KiB tracks", {20480, 20480, 20480}, false},
        {"small special container, 36 B", {36}, false},
        {"block-aligned 128 KiB", {128 * 1024}, false},
        {"replace the lowest by 5 KiB", {5000}, true},
        {"one byte", {1}, false},
    };
    unsigned int nextID = 1025;
    printf("%-40s %8s %8s %12s %12s %10s\n", "insert", "erases", "floor", "programmed", "floor", "read");
    printf("(erases below the floor: the target space was still erased; bytes above it: kept data that\n"
           " shares an erased block with the new data is written again)\n");
    bool allAtFloor = true;
    for (const Step& s : steps) {
        std::unique_ptr<AppendContainerInfoList> table(store.GetAppendContainerInfoList(true, false));
        AppendContainerInfoList keep(false), remove(false);
        unsigned long long lowest = AppendContainerInfo::GetListLowestStartAddress(g, *table);
        for (AppendContainerInfo* e : *table) {
            if (s.removeOldest && e->GetStartAddress() == lowest)
                remove.Append(e);
            else
                keep.Append(e);
        }
        FlashContainersInsertInfoList insert(true);
        unsigned long long total = 0;
        for (unsigned int n : s.sizes) {
            std::vector<unsigned char> data(n);
            for (unsigned int i = 0; i < n; ++i)
                data[i] = (unsigned char)(i * 7 + nextID);
            insert.Append(new FlashContainersInsertInfo(n, data.data(), nextID++, 1, 0, "bench", nullptr));
            total += n;
        }
        flash.Clear();
        if (!store.Insert(g, insert, 0, 0, keep, remove, nullptr)) {
            printf("%-40s FAILED\n", s.what);
            return 1;
        }
        // Floor: blocks overlapped by the new data, plus block 0 for the
        // header; bytes: the new data plus header, slots and the two log
        // words (the format's 0x0000 and the table checksum).
        unsigned long long top = AppendContainerInfo::GetListLowestStartAddress(g, keep);
        unsigned long long start = top - total;
        unsigned long long dataBlocks = total ? (top - 1) / g.blockSize - start / g.blockSize + 1 : 0;
        std::unique_ptr<AppendContainerInfoList> after(store.GetAppendContainerInfoList(false, false));
        unsigned long long tableBytes = 256 + 256ull * after->GetCount() + 4;
        unsigned long long floorErases = dataBlocks + (start / g.blockSize == 0 ? 0 : 1);
        unsigned long long floorBytes = total + tableBytes;
        printf("%-40s %8u %8llu %12llu %12llu %10llu\n", s.what, flash.TotalErases(), floorErases,
               flash.bytesProgrammed, floorBytes, flash.bytesRead);
        if (flash.TotalErases() > floorErases || flash.bytesProgrammed > floorBytes)
            allAtFloor = false;
    }
    printf("%s\n", allAtFloor ? "every insert at or below the floor" : "some inserts above the floor");
    return 0;
}

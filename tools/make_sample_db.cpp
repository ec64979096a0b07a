// make_sample_db: writes a sample door directory with one CD-ROM's listing database, for the
// demo and for trying the rebuild by hand.
//   make_sample_db DIR CDROM [--records N] [--listing FILE.tsv] [--damaged] [--seed S]
// --damaged adds what a real damaged database shows: broken chains, a duplicate key, deleted
// slots and a data file cut short inside its last record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/sample/sample_db.h"

using namespace kevsan;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: make_sample_db DIR CDROM [--records N] [--listing FILE] [--damaged] "
                     "[--seed S]\n");
        return 2;
    }
    std::string dir = argv[1];
    int cdrom = std::atoi(argv[2]);
    if (cdrom < 1 || cdrom > 255) {
        std::fprintf(stderr, "make_sample_db: CD-ROM number must be 1 to 255\n");
        return 2;
    }
    sample::SampleOptions options;
    std::string listing = sample::BundledListingPath();
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--records" && i + 1 < argc) {
            options.records = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--listing" && i + 1 < argc) {
            listing = argv[++i];
        } else if (a == "--seed" && i + 1 < argc) {
            options.seed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--damaged") {
            options.duplicates = 2;
            options.deleted = 3;
            options.selfLinked = 1;
            options.cycles = 1;
            options.truncate = 100;
        } else {
            std::fprintf(stderr, "make_sample_db: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::vector<sample::ListingEntry> entries = sample::LoadListing(listing);
    if (entries.empty()) {
        std::fprintf(stderr, "make_sample_db: cannot read %s\n", listing.c_str());
        return 1;
    }
    char romDir[16];
    std::snprintf(romDir, sizeof romDir, "ROM%02d", cdrom);
    ::mkdir(dir.c_str(), 0777);
    if (::chdir(dir.c_str()) != 0) {
        std::perror(dir.c_str());
        return 1;
    }
    ::mkdir(romDir, 0777);
    sample::SampleResult r =
        sample::WriteSampleDatabase(std::string(romDir) + "\\ROMFILES", entries, options);
    if (!r.ok) {
        std::fprintf(stderr, "make_sample_db: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("%s/%s/ROMFILES.DAT: %zu records (%u repeating an earlier key), %u broken chains\n",
                dir.c_str(), romDir, r.added.size(), options.duplicates, r.brokenChains);
    return 0;
}

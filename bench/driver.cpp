// Benchmark driver over the core library, without Python in the way.
//
//   driver load   PEDIGREE GENOTYPES              time pedigree and genotype loading
//   driver mendel PEDIGREE GENOTYPES COUNTS_OUT   also write per-offspring inconsistency
//                                                 counts and time the Mendelian check
//
// Prints one JSON object of timings (seconds) on standard output. COUNTS_OUT gets
// "id sire dam paternal maternal union" per non-founder with a genotype, where union
// is the number of loci inconsistent with either parent.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <quillmarnative/MendellianInconsistencies.h>
#include <quillmarnative/Pedigree.h>

using namespace quillmarpython;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void writeTrioCounts(Pedigree& pedigree, const std::string& path) {
    std::ofstream out(path);
    for (Individual* individual : pedigree) {
        if (individual->founder || !individual->genotype) {
            continue;
        }
        std::shared_ptr<MendellianInconsistencies> trio = individual->getInconsistencies();
        if (!trio) {
            continue;
        }
        out << individual->id << ' ' << individual->sireId << ' ' << individual->damId << ' '
            << trio->paternalInconsistent.count() << ' ' << trio->maternalInconsistent.count() << ' '
            << (trio->paternalInconsistent | trio->maternalInconsistent).count() << '\n';
    }
}

int run(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "load" && argc == 4) || (mode == "mendel" && argc == 5))) {
        std::cerr << "usage: driver load PEDIGREE GENOTYPES | driver mendel PEDIGREE GENOTYPES COUNTS_OUT\n";
        return 2;
    }
    Clock::time_point start = Clock::now();
    Pedigree pedigree(argv[2]);
    pedigree.sortPedigree();
    double pedigreeSeconds = secondsSince(start);

    start = Clock::now();
    pedigree.addGenotypeInfoFromFile(argv[3], true);
    double genotypeSeconds = secondsSince(start);

    std::cout << "{\"pedigree_s\": " << pedigreeSeconds << ", \"genotypes_s\": " << genotypeSeconds;
    if (mode == "mendel") {
        writeTrioCounts(pedigree, argv[4]);
        start = Clock::now();
        MendelianSummary summary = pedigree.findMendelianInconsistencies(1.0f);
        double mendelSeconds = secondsSince(start);
        long long paternal = 0;
        long long maternal = 0;
        for (const MendelianOffspringResult& result : summary.offspring) {
            paternal += result.paternalInconsistent;
            maternal += result.maternalInconsistent;
        }
        std::cout << ", \"mendel_s\": " << mendelSeconds << ", \"paternal\": " << paternal
                  << ", \"maternal\": " << maternal << ", \"loci_set_missing\": " << summary.lociSetMissing;
    }
    std::cout << ", \"individuals\": " << pedigree.getLength() << "}\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (std::exception* e) {
        std::unique_ptr<std::exception> owned(e);
        std::cerr << "driver: " << owned->what() << '\n';
        return 1;
    }
}

// Benchmark driver over the core library, without Python in the way.
//
//   driver load   PEDIGREE GENOTYPES              time pedigree and genotype loading
//   driver mendel PEDIGREE GENOTYPES COUNTS_OUT   also write per-offspring inconsistency
//                                                 counts and time the Mendelian check
//   driver pedigree PEDIGREE                      time reading, generation order and the
//                                                 ancestry-loop check of a pedigree alone,
//                                                 with the peak resident memory (VmHWM)
//
// Prints one JSON object of timings (seconds) on standard output. COUNTS_OUT gets
// "id sire dam paternal maternal union" per non-founder with a genotype, where union
// is the number of loci inconsistent with either parent.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <quillmarnative/checks/MendellianInconsistencies.h>
#include <quillmarnative/pedigree/Pedigree.h>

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

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

int pedigreeOnly(const char* path) {
    const long baselineKiB = peakResidentKiB();
    const double cpuStart = cpuSeconds();
    Clock::time_point start = Clock::now();
    Pedigree pedigree(path);
    const double readSeconds = secondsSince(start);
    start = Clock::now();
    pedigree.sortPedigree();
    const double sortSeconds = secondsSince(start);
    start = Clock::now();
    const std::size_t unplaced = pedigree.unplacedIndividuals().size();
    const double checkSeconds = secondsSince(start);
    const double cpu = cpuSeconds() - cpuStart;
    std::cout << "{\"read_s\": " << readSeconds << ", \"sort_s\": " << sortSeconds << ", \"check_s\": " << checkSeconds
              << ", \"cpu_s\": " << cpu
              << ", \"individuals\": " << pedigree.getLength() << ", \"generations\": " << pedigree.generations.size()
              << ", \"unplaced\": " << unplaced << ", \"baseline_kib\": " << baselineKiB
              << ", \"peak_kib\": " << peakResidentKiB() << "}\n";
    return 0;
}

int run(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pedigree" && argc == 3) return pedigreeOnly(argv[2]);
    if (!((mode == "load" && argc == 4) || (mode == "mendel" && argc == 5))) {
        std::cerr << "usage: driver load PEDIGREE GENOTYPES | driver mendel PEDIGREE GENOTYPES COUNTS_OUT"
                     " | driver pedigree PEDIGREE\n";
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

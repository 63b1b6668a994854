// The figures kuvo_bench makes, in one table (registry.cpp): their numbers,
// names, what they measure, the function that prints their rows and the pass
// marks those rows are judged by. The usage text, the figure selection of
// `kuvo_bench figures` and bench/run.sh (`kuvo_bench list`) read it; a new
// figure is one row there and its function in bench/figures/.
#ifndef KUVO_BENCH_REGISTRY_H
#define KUVO_BENCH_REGISTRY_H

#include <string>
#include <vector>

namespace bench {

// One pass mark: a row's target text shows it, its "met" test uses it.
struct Threshold {
    const char* name;
    double value;
};

struct Figure {
    int number;
    const char* name;
    // Prints the figure's rows; nullptr for a figure made from other programs'
    // results (`via` says which command makes its rows).
    void (*run)(const Figure& figure);
    const char* description;
    const char* via;
    std::vector<Threshold> thresholds;

    // The pass mark called `name`; an unknown name stops the benchmark.
    double threshold(const char* name) const;
};

const std::vector<Figure>& figureTable();
// The figure numbered `number`; an unknown number stops the benchmark.
const Figure& figureNumbered(int number);
// The figure a command-line word names, by number or by name; nullptr if none.
const Figure* figureNamed(const std::string& word);

}  // namespace bench

#endif  // KUVO_BENCH_REGISTRY_H

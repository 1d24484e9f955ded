#pragma once

#include <cstdint>
#include <fstream>

#include "triple_series.hpp"

namespace trojki::bench {

// The report the plain way: every text and value inserted with << into a
// default std::ofstream. The yardstick for the report writer.
inline void write_plain_report(std::int32_t range_value, const char* path)
{
    std::ofstream report;
    report.open(path, std::ios::out | std::ios::trunc);
    report << "\nTrojki pitagorejskie by Ruvelo\nWyniki badan\nPodany przez uzytkownika zakres liczby N: "
           << range_value << "\n**********";
    for_each_triple(range_value, [&report](const Triple& t) {
        report << "\nTrojkat: \nPrzyprostokatna 1: " << t.first_leg << "\nPrzyprostokatna 2: "
               << t.second_leg << "\nPrzeciwprostokantna: " << t.hypotenuse << "\n**********";
        return true;
    });
    report << "\n\nBadanie zakonczone!";
    report.close();
}

}  // namespace trojki::bench

// The whole program written the plain way, for bench/compare.sh to time
// beside trojki: same dialogue, same report bytes.

#include <cstdint>
#include <iostream>

#include "plain_report.hpp"

int main()
{
    std::int32_t range_value = 0;
    std::cout << "\nTrojki pitagorejskie by Ruvelo\nPodaj zakres liczby N: ";
    std::cin >> range_value;
    trojki::bench::write_plain_report(range_value, "/trojki_pi.txt");
}

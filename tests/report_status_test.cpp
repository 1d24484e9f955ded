/*
 * Checks the line said when a report run ends early. With no failure it names the phase the file
 * was left in; with one it gives the failure_line text. Either way the line is built in a buffer
 * of interruption_line_capacity characters.
 */
#include "report_status.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

namespace {
using trojki::Phase;
using Kind = trojki::ReportError::Kind;

TEST(ReportStatus, ARunCutShortSaysItsFirstFailureOrWhatItsPhaseLeaves)
{
    const std::string interrupted = "trojki: przerwano, ";
    const std::string failed = "trojki: nie mozna zapisac pliku /trojki_pi.txt: ";
    const struct { Phase phase; trojki::ReportError error; std::string said; } cases[] = {
        {Phase::untouched, {}, interrupted + "plik /trojki_pi.txt pozostal bez zmian\n"},
        {Phase::emptied, {}, interrupted + "raport /trojki_pi.txt jest niepelny\n"},
        {Phase::whole, {}, interrupted + "raport /trojki_pi.txt jest kompletny, ale jeszcze niepotwierdzony na dysku\n"},
        {Phase::settled, {}, interrupted + "raport /trojki_pi.txt jest kompletny\n"},
        {Phase::untouched, {Kind::in_use}, failed + "plik jest uzywany przez inny proces\n"},
        {Phase::untouched, {Kind::too_big, 0, 300, 200}, failed + "za malo miejsca: potrzeba 300 B, wolne 200 B\n"},
        // Refused by the file system, though it seemed to fit.
        {Phase::untouched, {Kind::too_big, 0, 300, 300}, failed + "za malo miejsca: potrzeba 300 B\n"},
        {Phase::emptied, {Kind::system, EIO}, failed + "Input/output error\n"},
        {Phase::emptied, {Kind::emptied_then_refused, ENOSPC, 300, 200},
         failed + "za malo miejsca: potrzeba 300 B, wolne 200 B; stary raport zostal juz oprozniony\n"},
        {Phase::emptied, {Kind::emptied_then_refused, EDQUOT, 300, 200},
         failed + "Disk quota exceeded; stary raport zostal juz oprozniony\n"},
    };
    for (const auto& c : cases) {
        std::array<char, trojki::interruption_line_capacity> buffer{};
        // Once the error has a kind, the phase adds nothing, as the emptied EIO case shows. The
        // free space is named only when it is below the need. For emptied_then_refused, ENOSPC
        // gives the space form and any other errno its system text, each followed by the old
        // report's loss.
        EXPECT_EQ(trojki::interruption_line(c.phase, trojki::failure_line(c.error), buffer), c.said);
    }
}

}  // namespace

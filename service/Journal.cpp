#include "service/Journal.h"

#include <unistd.h>

#include <string>

namespace qbx::service {

void WriteJournalLine(std::string_view line) {
    const std::string text = "QBX_S: " + std::string(line) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace qbx::service

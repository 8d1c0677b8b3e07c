#include "DesBuffer.h"

#include "BitslicedForms.h"

namespace qbx::des {

void TransformBuffer(const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) noexcept {
    const bitsliced::Form& form = bitsliced::ChosenForm();
    const std::uint64_t blocks = length == 0 ? 0 : (length - 1) / 8 + 1;
    const std::uint64_t whole = blocks / form.batchBlocks * form.batchBlocks;
    const std::uint64_t rest = blocks - whole;
    // A short tail goes block by block; a longer one rides in a padded batch.
    const std::uint64_t bitsliced = rest >= form.worthFrom ? blocks : whole;
    bitsliced::TransformBlocks(form, schedule, buffer, 8 * bitsliced);
    TransformBlocks(schedule, buffer + 8 * bitsliced, 8 * (blocks - bitsliced));
}

}  // namespace qbx::des

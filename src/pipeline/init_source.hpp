// The provenance note of an initialisation step: which parts of the initial values
// came from the caller's manual seeds and which were estimated. Every initialisation
// step appends it, after a space, to the notes of its success log entry.
#pragma once

#include <string>
#include <vector>

namespace lumetra_pipeline::rig_family {

// "(manual: a, b; auto: c)", "(manual: a, b)", "(auto: c)" or "(empty)". Names are
// joined with ", " in the order given and copied as they are (an empty name still
// takes its place between separators).
std::string format_init_source(const std::vector<std::string>& manual,
                               const std::vector<std::string>& auto_);

}  // namespace lumetra_pipeline::rig_family

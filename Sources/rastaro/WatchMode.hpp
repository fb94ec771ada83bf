#pragma once

#include "SorvCore/AgentAction.hpp"
#include "SorvCore/JSONValue.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace rastaro {

/// `rastaro watch <folder> [convert_images options]`: converts every group of new images in
/// the folder until the process is stopped. Returns only when the folder cannot be watched
/// (with 1, after printing the message); a termination signal ends the process once the
/// groups in progress are done.
int watch(const std::vector<std::string>& arguments, const sorv::ActionRegistry& registry);

/// The files in `folder` that a convert_images run over `sources` wrote there: its listed
/// outputs, and when the listing was cut short, every image in the folder named the way an
/// output of one of the sources is named ("photo.jpg", "photo (3).jpg"). Paths come out with
/// the folder's symbolic links resolved, as the folder monitor sees them.
std::vector<std::filesystem::path>
resultsInFolder(const std::filesystem::path& folder,
                const std::vector<std::filesystem::path>& sources, const std::string& extension,
                const sorv::JSONValue& data);

} // namespace rastaro

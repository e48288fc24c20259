#pragma once

#include <spdlog/common.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "vqr/desktop/logging.hpp"

namespace vqr::desktop::logging {

// The two targets in writing order: `console` (standard output in the
// application), then the capped log file in `log_dir`, which is created when
// missing. Both format lines alike.
vqr::Expected<std::vector<spdlog::sink_ptr>, LogInstallError> open_targets(
    const std::filesystem::path& log_dir, std::FILE* console);

// A logger over `sinks` that names `target` and lets info and above through.
std::shared_ptr<spdlog::logger> make_logger(std::string_view target,
                                            const std::vector<spdlog::sink_ptr>& sinks);

}  // namespace vqr::desktop::logging

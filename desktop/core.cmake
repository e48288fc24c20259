# vqr_desktop_core: the host without a window (command router and handlers,
# task pool, settings file, logging, per-user directories). Needs GLib only
# for the directories, so it builds in unit-only trees too.
if(NOT TARGET vqr_sync)
  return()
endif()

find_package(spdlog REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(vqr_desktop_core STATIC
  src/commands/binder.cpp
  src/commands/command_table.cpp
  src/commands/journal_commands.cpp
  src/commands/mirror_commands.cpp
  src/commands/outbox_commands.cpp
  src/commands/settings_commands.cpp
  src/commands/version_arg.cpp
  src/logging/capped_file_sink.cpp
  src/logging/install.cpp
  src/logging/line_formatter.cpp
  src/logging/loggable_uri.cpp
  src/logging/safe_text.cpp
  src/logging/secret_mask.cpp
  src/router.cpp
  src/settings/config_file.cpp
  src/settings/sync_config.cpp
  src/task_pool.cpp
  src/user_dirs.cpp
)
target_include_directories(vqr_desktop_core
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(vqr_desktop_core
  PUBLIC vqr_base vqr_ipc_args vqr_sync nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads
  PRIVATE PkgConfig::GLIB)
target_compile_definitions(vqr_desktop_core PRIVATE
  VQR_BUNDLE_ID="${VQR_BUNDLE_ID}"
  VQR_PRODUCT_NAME="${VQR_PRODUCT_NAME}")
set_target_properties(vqr_desktop_core PROPERTIES POSITION_INDEPENDENT_CODE ON)

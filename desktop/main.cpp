/*
 * Exits with the command line's answer when there is one, otherwise with run's result.
 */
#include "vqr/desktop/command_line.hpp"
#include "vqr/desktop/run.hpp"

int main(int argc, char** argv) {
  if (const auto answered = vqr::desktop::answer_command_line(argc, argv)) return *answered;
  return vqr::desktop::run(argc, argv);
}

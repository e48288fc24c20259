#pragma once

// A fresh folder for one test, removed with everything in it when the object
// goes. Neither step may fail quietly: a folder that cannot be made throws
// from the constructor (the test fails where it stands), and one that cannot
// be removed is a failure of the test that owned it (or, for a folder that
// outlives every test, ends the program with status 1).

#include <filesystem>
#include <string>

namespace vqr::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute and free of links, so that tests may compare it with the paths
  // the code under test resolves.
  const std::filesystem::path& path() const { return path_; }
  // `name` inside the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vqr::test

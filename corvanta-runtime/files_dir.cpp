/*
 * Creates the folder on each call and returns its path whether or not that worked.
 */
#include "corvanta-runtime/files_dir.hpp"

#include "corvanta-runtime/lxmf/startup.hpp"

namespace corvanta::runtime {

std::filesystem::path files_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path dir = data_dir / "files";
  (void)create_private_directories(dir);
  return dir;
}

}  // namespace corvanta::runtime

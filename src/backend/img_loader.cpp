/*
 * Loads the image add-on through addon_file, resolves its five functions and accepts only the
 * exact interface version, closing the library again on a later failure.
 */
#include "backend/img_loader.h"

#include <dlfcn.h>

#include "backend/addon_file.h"

namespace backend::img_loader {

using addon_file::resolve;

// Must be called by the holder, as Adapter has no destructor; copies of it become unusable.
void Adapter::close() {
  if (lib != nullptr) dlclose(lib);
  *this = Adapter{};
}

Result<Adapter> open(std::string_view path) {
  auto lib = addon_file::openLibrary(path);
  if (!lib) return fail(lib.error());
  Adapter a;
  a.lib = *lib;
  const bool all = resolve(a.lib, "orv_img_abi_version", a.abi_version) && resolve(a.lib, "orv_img_open", a.open_ctx) &&
                   resolve(a.lib, "orv_img_free", a.free_ctx) && resolve(a.lib, "orv_img_edit", a.edit) &&
                   resolve(a.lib, "orv_img_buf_free", a.buf_free);
  if (!all) {
    a.close();
    return fail(Err::SymbolMissing);
  }
  if (a.abi_version() != ABI_VERSION) {
    a.close();
    return fail(Err::AbiMismatch);
  }
  return a;
}

}  // namespace backend::img_loader

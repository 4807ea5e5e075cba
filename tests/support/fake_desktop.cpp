#include "support/fake_desktop.h"

#include "support/temp_dir.h"

namespace papyrel::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

void write_fake_clipboard_tools(const fs::path& bin_dir, const fs::path& log_dir) {
  for (const char* tool : {"xclip", "wl-copy"}) {
    const fs::path script = bin_dir / tool;
    const std::string log = (log_dir / tool).string();
    write_text(script, "#!/bin/sh\n"
                       "printf '%s ' \"$@\" > \"" + log + ".args\"\n"
                       "/bin/cat > \"" + log + ".data\"\n"
                       "if [ -n \"$FAKE_CLIP_FAIL\" ]; then echo \"$FAKE_CLIP_FAIL\" >&2; exit 1; fi\n"
                       "/bin/sleep 5 &\n");
    fs::permissions(script, fs::perms::owner_all);
  }
}

}  // namespace papyrel::testing

# -DVESTRY_SANITIZE=ON: every module built with AddressSanitizer and UndefinedBehaviorSanitizer, for
# scripts/ci-sanitizers. Undefined behaviour aborts instead of printing and going on, so that a run
# with a report fails. The modules are loaded into a python that was not built with ASan, so its
# runtime has to be preloaded (the script does that).
option(VESTRY_SANITIZE "Build with -fsanitize=address,undefined" OFF)
if(VESTRY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

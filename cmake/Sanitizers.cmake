# KESTREL_SANITIZE=address,undefined or thread: applied to every target so the
# runtime sees all of the project's code.
if(KESTREL_SANITIZE)
  set(_kestrel_san_flags -fsanitize=${KESTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_kestrel_san_flags})
  add_link_options(${_kestrel_san_flags})
endif()

# Warnings and sanitizers shared by every target of the project.

function(kest_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

if(KEST_SANITIZE)
  string(REPLACE ";" "," _kest_sanitizers "${KEST_SANITIZE}")
  add_compile_options(-fsanitize=${_kest_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_kest_sanitizers})
endif()

# The PPMd model and range coder behind method 98 are compiled from C files that
# setup.sh fetches from Debian's 7zip source package into third_party/ppmd/ (never
# committed). Included from zip/CMakeLists.txt; defines the static library hfn_ppmd_coder.
set(HFN_PPMD_DIR ${PROJECT_SOURCE_DIR}/third_party/ppmd)
set(HFN_PPMD_SOURCES Ppmd8.c Ppmd8Enc.c Ppmd8Dec.c)
foreach(file ${HFN_PPMD_SOURCES} Ppmd8.h Ppmd.h CpuArch.h 7zTypes.h Compiler.h Precomp.h)
  if(NOT EXISTS ${HFN_PPMD_DIR}/${file})
    message(FATAL_ERROR
      "The PPMd coder's sources are missing (${HFN_PPMD_DIR}/${file}). "
      "Run 'bash setup.sh' once in the source folder: it fetches them.")
  endif()
endforeach()
list(TRANSFORM HFN_PPMD_SOURCES PREPEND ${HFN_PPMD_DIR}/)

add_library(hfn_ppmd_coder STATIC ${HFN_PPMD_SOURCES})
set_target_properties(hfn_ppmd_coder PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(hfn_ppmd_coder PRIVATE -w)
target_include_directories(hfn_ppmd_coder SYSTEM PUBLIC ${HFN_PPMD_DIR})

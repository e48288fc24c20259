# What ships is built with Debian's hardening set, read from dpkg-buildflags
# so that it follows the distribution: the stack protector, fortified libc
# calls, format checks, read-only relocations bound at start. The build type
# keeps its own optimisation and debug flags, so those are left out of what
# dpkg-buildflags answers. Position-independent executables are asked for
# explicitly, and stack-clash protection and control-flow protection (CET:
# indirect-branch tracking and shadow-stack markings, which hardening-check
# looks for) are added where dpkg-buildflags does not name them yet (Debian
# 12's does not). On processors or kernels without CET the markings are inert.
if(VQR_SANITIZE OR VQR_TSAN)
  message(FATAL_ERROR "VQR_HARDEN is for release builds, not sanitizer trees")
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  message(FATAL_ERROR "VQR_HARDEN needs an optimised build type: _FORTIFY_SOURCE does nothing at -O0")
endif()
find_program(VQR_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(vqr_dpkg_buildflags variable out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${VQR_DPKG_BUILDFLAGS} --get ${variable}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

vqr_dpkg_buildflags(CPPFLAGS vqr_harden_cpp)
vqr_dpkg_buildflags(CXXFLAGS vqr_harden_cxx)
vqr_dpkg_buildflags(CFLAGS vqr_harden_c)
vqr_dpkg_buildflags(LDFLAGS vqr_harden_ld)

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fstack-clash-protection VQR_HAVE_STACK_CLASH_PROTECTION)
if(VQR_HAVE_STACK_CLASH_PROTECTION AND NOT "-fstack-clash-protection" IN_LIST vqr_harden_cxx)
  list(APPEND vqr_harden_cxx -fstack-clash-protection)
  list(APPEND vqr_harden_c -fstack-clash-protection)
endif()
# The linker marks an executable only when every object in it is marked, and
# Debian 12's C start files are not, so the marks are asked for: all our code
# is compiled for them, and the C library turns the protection on only where
# the processor, the kernel and every loaded library support it.
check_cxx_compiler_flag(-fcf-protection=full VQR_HAVE_CF_PROTECTION)
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,ibt,-z,shstk" VQR_HAVE_CET_MARKS)
if(VQR_HAVE_CF_PROTECTION AND NOT "-fcf-protection" IN_LIST vqr_harden_cxx
   AND NOT "-fcf-protection=full" IN_LIST vqr_harden_cxx)
  list(APPEND vqr_harden_cxx -fcf-protection=full)
  list(APPEND vqr_harden_c -fcf-protection=full)
  if(VQR_HAVE_CET_MARKS)
    list(APPEND vqr_harden_ld -Wl,-z,ibt,-z,shstk)
  endif()
endif()

add_compile_options(${vqr_harden_cpp} "$<$<COMPILE_LANGUAGE:CXX>:${vqr_harden_cxx}>"
                    "$<$<COMPILE_LANGUAGE:C>:${vqr_harden_c}>")
add_link_options(${vqr_harden_ld})

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
message(STATUS "Hardening: ${vqr_harden_cpp} ${vqr_harden_cxx} | ${vqr_harden_ld} | PIE")

# gk_add_kernel_program(<target> NAMES <list> SOURCE_DIR <dir> SYMBOL <symbol>)
#
# Builds a kernel container and a static library <target> that carries it as
# `const unsigned char <symbol>[]` and `const uint32_t <symbol>Size`.
#
# <list> holds the kernel names in container order, one a line ('#' starts a
# comment). A kernel is implemented by <dir>/<name>.c or <dir>/<name>.cpp; each
# source is compiled -O3 into one code object (a small shared object, a DLL in
# the Windows build) per
# instruction-set level: baseline x86-64 (runs everywhere) and x86-64-v3 (AVX2),
# of which the runtime loads the best that the processor supports. A name
# without a source gets a body without an entry. The folder is globbed at build
# time, so adding a kernel source needs no other change.
# Kept as a global property: the function runs in other directories' scopes.
get_filename_component(gk_include_dir ${CMAKE_CURRENT_LIST_DIR}/../include ABSOLUTE)
set_property(GLOBAL PROPERTY GK_RUNTIME_INCLUDE_DIR ${gk_include_dir})

function(gk_add_kernel_program target)
  cmake_parse_arguments(ARG "" "NAMES;SOURCE_DIR;SYMBOL" "" ${ARGN})
  set(isa_levels 1 3)
  set(isa_flags_1 -march=x86-64 -mtune=generic)
  set(isa_flags_3 -march=x86-64-v3 -mtune=generic)
  get_property(include_dir GLOBAL PROPERTY GK_RUNTIME_INCLUDE_DIR)
  if(NOT ARG_NAMES OR NOT ARG_SOURCE_DIR OR NOT ARG_SYMBOL)
    message(FATAL_ERROR "gk_add_kernel_program: NAMES, SOURCE_DIR and SYMBOL are required")
  endif()
  get_filename_component(names_file ${ARG_NAMES} ABSOLUTE)
  get_filename_component(source_dir ${ARG_SOURCE_DIR} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${names_file})

  file(STRINGS ${names_file} lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND names ${line})
    endif()
  endforeach()

  # Globbed so that a new <name>.c or <name>.cpp re-runs the configuration.
  file(GLOB sources CONFIGURE_DEPENDS ${source_dir}/*.c ${source_dir}/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    if(NOT stem IN_LIST names)
      message(WARNING "${src} names no kernel of ${names_file}; it is not built")
    endif()
  endforeach()

  set(code_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_code)
  set(manifest "")
  set(modules "")
  foreach(name IN LISTS names)
    set(src "")
    if(EXISTS ${source_dir}/${name}.c)
      set(src ${source_dir}/${name}.c)
    elseif(EXISTS ${source_dir}/${name}.cpp)
      set(src ${source_dir}/${name}.cpp)
    endif()
    if(NOT src)
      continue()
    endif()
    foreach(isa IN LISTS isa_levels)
      set(mod ${target}_${name}_isa${isa})
      add_library(${mod} MODULE ${src})
      set_target_properties(${mod} PROPERTIES
        PREFIX "" OUTPUT_NAME ${name}.isa${isa} SUFFIX ${CMAKE_SHARED_MODULE_SUFFIX}
        LIBRARY_OUTPUT_DIRECTORY ${code_dir}
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
        SKIP_BUILD_RPATH ON)
      target_include_directories(${mod} PRIVATE ${include_dir} ${source_dir})
      # -fno-math-errno: kernels never read errno, and without it sqrtf
      # stays a scalar call with an errno branch (its result is the same).
      target_compile_options(${mod} PRIVATE -O3 ${isa_flags_${isa}} ${STRELL_KERNEL_COMPILE_OPTIONS}
                             -fno-math-errno -fno-plt -fno-semantic-interposition)
      target_link_options(${mod} PRIVATE ${STRELL_NO_UNDEFINED} -Wl,--strip-debug)
      if(WIN32)
        # No link time in the image: an unchanged kernel keeps its bytes, and
        # so its file name in the runtime's folder of loaded code objects.
        target_link_options(${mod} PRIVATE -Wl,--no-insert-timestamp)
      else()
        target_link_options(${mod} PRIVATE -Wl,-z,noseparate-code -Wl,--build-id=none)
      endif()
      target_link_libraries(${mod} PRIVATE m)
      string(APPEND manifest "${name} ${isa} $<TARGET_FILE:${mod}>\n")
      list(APPEND modules ${mod})
    endforeach()
  endforeach()

  set(manifest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.txt)
  file(GENERATE OUTPUT ${manifest_file} CONTENT "${manifest}")
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${target}.bin)
  set(csrc ${CMAKE_CURRENT_BINARY_DIR}/${target}.c)
  add_custom_command(
    OUTPUT ${bin} ${csrc}
    COMMAND gk_kernel_container --names ${names_file} --manifest ${manifest_file}
            --out-bin ${bin} --out-c ${csrc} --symbol ${ARG_SYMBOL}
    DEPENDS gk_kernel_container ${modules} ${names_file} ${manifest_file}
    COMMENT "Kernel container ${target}"
    VERBATIM)
  add_library(${target} STATIC ${csrc})
  set_source_files_properties(${csrc} PROPERTIES OBJECT_DEPENDS ${bin})
  set_target_properties(${target} PROPERTIES GK_CONTAINER_FILE ${bin})
endfunction()

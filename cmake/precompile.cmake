# Every C++ target compiles the same large headers (nlohmann/json and fmt, which is header-only
# here, are several seconds of each translation unit): each target precompiles them once
# instead. HARBEX_PCH=OFF builds without, for a compiler that handles precompiled headers badly.
option(HARBEX_PCH "Precompile the headers every translation unit includes" ON)

set(HARBEX_PCH_HEADERS
  <expected> <functional> <map> <optional> <string> <string_view> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

function(harbex_precompile_headers dir)
  if(NOT HARBEX_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    if(NOT (type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY"))
      continue()
    endif()
    # Only targets with C++ sources of their own; C programs (the crash shim, the race helper)
    # and one-file programs gain nothing.
    set(cxx 0)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.cpp$")
        math(EXPR cxx "${cxx} + 1")
      endif()
    endforeach()
    if(cxx GREATER 1)
      set(items)
      foreach(header IN LISTS HARBEX_PCH_HEADERS)
        list(APPEND items "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
      endforeach()
      target_precompile_headers(${target} PRIVATE ${items})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    harbex_precompile_headers(${sub})
  endforeach()
endfunction()

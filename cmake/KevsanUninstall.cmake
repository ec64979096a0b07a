# Removes what an install put down, by its manifest (make uninstall):
#   DESTDIR=... cmake -DMANIFEST=build/install_manifest.txt -P cmake/KevsanUninstall.cmake
# Every file listed goes (under DESTDIR when it is set); then the directories of our own that
# the install made (include/kevsan, lib/cmake/KevsanEngine) go when nothing else is left in them.
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "no install manifest (${MANIFEST}): nothing was installed from this build")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs)
foreach(f ${files})
  set(path "$ENV{DESTDIR}${f}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  if(dir MATCHES "/include/kevsan(/.*)?$" OR dir MATCHES "/cmake/KevsanEngine$")
    list(APPEND dirs "${dir}")
  endif()
endforeach()
# Deepest first, then up to include/kevsan itself.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(dir ${dirs})
  while(dir MATCHES "/include/kevsan(/.*)?$" OR dir MATCHES "/cmake/KevsanEngine$")
    file(GLOB left "${dir}/*")
    if(left OR NOT IS_DIRECTORY "${dir}")
      break()
    endif()
    file(REMOVE_RECURSE "${dir}")  # empty, as the glob just saw
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()

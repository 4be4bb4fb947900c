# SPDX-License-Identifier: MIT
# Run by CPack once the packages are built (CPACK_POST_BUILD_SCRIPTS).
# CPack gives every package with a shared library a postinst and a postrm
# that only call ldconfig, which lintian flags (maintscript-calls-ldconfig):
# the runtime package's trigger (triggers) does that job. Such scripts are
# taken out; a script that does anything else is kept.
find_program(_zr_dpkg_deb dpkg-deb REQUIRED)
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_dir "${_deb}.unpacked")
  file(REMOVE_RECURSE "${_dir}")
  execute_process(COMMAND ${_zr_dpkg_deb} -R "${_deb}" "${_dir}" COMMAND_ERROR_IS_FATAL ANY)
  set(_dropped FALSE)
  foreach(_script postinst postrm)
    set(_path "${_dir}/DEBIAN/${_script}")
    if(NOT EXISTS "${_path}")
      continue()
    endif()
    file(STRINGS "${_path}" _lines)
    set(_other FALSE)
    foreach(_line IN LISTS _lines)
      string(STRIP "${_line}" _line)
      if(NOT _line MATCHES "^(|#.*|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi)$")
        set(_other TRUE)
      endif()
    endforeach()
    if(NOT _other)
      file(REMOVE "${_path}")
      set(_dropped TRUE)
    endif()
  endforeach()
  if(_dropped)
    execute_process(COMMAND ${_zr_dpkg_deb} --root-owner-group -Zgzip -b "${_dir}" "${_deb}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${_dir}")
endforeach()

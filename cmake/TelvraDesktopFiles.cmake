# SPDX-License-Identifier: MIT
# Tools for the files a desktop installation carries besides the programs: manual pages (scdoc)
# and the theme's PNG icons (rsvg-convert). Builds without them skip those files; a package build
# requires them.
option(TELVRA_REQUIRE_PACKAGE_TOOLS "Fail when scdoc or rsvg-convert is missing" OFF)

find_program(TELVRA_SCDOC scdoc)
find_program(TELVRA_RSVG_CONVERT rsvg-convert)
find_program(TELVRA_GZIP gzip REQUIRED)
foreach(tool TELVRA_SCDOC TELVRA_RSVG_CONVERT)
  if(NOT ${tool})
    if(TELVRA_REQUIRE_PACKAGE_TOOLS)
      message(FATAL_ERROR "${tool} not found: run scripts/install-deps.sh package")
    endif()
    message(STATUS "${tool} not found: the files it makes are left out")
  endif()
endforeach()

set(_telvra_desktop_files_dir ${CMAKE_CURRENT_LIST_DIR})

# telvra_add_man_page(<source.N.scd>): the page from its scdoc source (with @PROJECT_VERSION@
# filled in), compressed, installed in section N.
function(telvra_add_man_page source)
  if(NOT TELVRA_SCDOC)
    return()
  endif()
  get_filename_component(file ${source} NAME)
  string(REGEX REPLACE "\\.scd$" "" page ${file})
  string(REGEX MATCH "[0-9]$" section ${page})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
  configure_file(${source} ${out}.scd @ONLY)
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${TELVRA_SCDOC} -DGZIP=${TELVRA_GZIP}
            -DSOURCE=${out}.scd -DOUTPUT=${out}.gz -P ${_telvra_desktop_files_dir}/MakeManPage.cmake
    DEPENDS ${out}.scd ${_telvra_desktop_files_dir}/MakeManPage.cmake
    COMMENT "Manual page ${page}"
    VERBATIM)
  add_custom_target(man_${page} ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# telvra_add_theme_icon(<svg> <name>): the scalable icon and PNGs made from it at the hicolor
# theme's usual sizes, installed as <name>.
function(telvra_add_theme_icon svg name)
  set(theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  install(FILES ${svg} DESTINATION ${theme}/scalable/apps RENAME ${name}.svg)
  if(NOT TELVRA_RSVG_CONVERT)
    return()
  endif()
  set(pngs)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${name}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${TELVRA_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${svg}
      DEPENDS ${svg}
      VERBATIM)
    install(FILES ${png} DESTINATION ${theme}/${size}x${size}/apps)
    list(APPEND pngs ${png})
  endforeach()
  add_custom_target(icons_${name} ALL DEPENDS ${pngs})
endfunction()

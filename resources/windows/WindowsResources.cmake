# quillmere_add_windows_resources(<target>): the icon and the application manifest of a Windows
# executable. The icon is the mascot's first frame, drawn into an .ico at build time by ImageMagick.
set(QUILLMERE_WINDOWS_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(quillmere_add_windows_resources target)
  set(_dir ${QUILLMERE_WINDOWS_RESOURCES_DIR})
  # Not "convert" on a Windows host: that name belongs to the system's file-system converter.
  if(CMAKE_HOST_WIN32)
    find_program(QUILLMERE_MAGICK NAMES magick)
  else()
    find_program(QUILLMERE_MAGICK NAMES magick convert)
  endif()
  if(NOT QUILLMERE_MAGICK)
    message(FATAL_ERROR "The Windows icon needs ImageMagick (magick or convert)")
  endif()

  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_windows)
  set(_mascot ${_dir}/../Animated/Assets_FLINTOR.gif)
  add_custom_command(OUTPUT ${_out}/VexelQuillmere.ico
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
    COMMAND ${QUILLMERE_MAGICK} "${_mascot}[0]" -resize 64x64 -background none -gravity center -extent 64x64
            -define icon:auto-resize=64,48,32,16 ${_out}/VexelQuillmere.ico
    DEPENDS ${_mascot}
    COMMENT "Drawing the Windows icon from the mascot"
    VERBATIM)
  set(_rc ${_dir}/VexelQuillmere.rc)
  set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS "${_out}/VexelQuillmere.ico;${_dir}/VexelQuillmere.manifest")
  target_sources(${target} PRIVATE ${_rc} ${_out}/VexelQuillmere.ico)
  # The resource compiler finds the icon and the manifest by these folders.
  target_include_directories(${target} PRIVATE ${_out} ${_dir})
  if(MSVC)
    target_sources(${target} PRIVATE ${_dir}/VexelQuillmere.manifest)
  else()
    set_property(SOURCE ${_rc} APPEND PROPERTY COMPILE_DEFINITIONS QUILLMERE_RC_MANIFEST)
  endif()
endfunction()

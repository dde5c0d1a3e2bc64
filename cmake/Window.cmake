# The window: GTK, WebKitGTK and the desktop services for the platform layer, and the page assets
# of ui/ embedded into the shell as brotli streams.
pkg_check_modules(WINDOW REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 libnotify keybinder-3.0 gstreamer-1.0 x11)
target_link_libraries(qvn_platform PUBLIC PkgConfig::WINDOW)

# The 32 page assets, in table order: the page, the scripts in the order the page loads them, the
# style sheets, the fonts and the licence texts.
set(QVN_UI_SCRIPTS util icons faces i18n layout dock events markdown members recordings draw live media
  app side extensions board ai diag profile pages feedback)
set(QVN_UI_ASSETS index.html)
foreach(script IN LISTS QVN_UI_SCRIPTS)
  list(APPEND QVN_UI_ASSETS ${script}.js)
endforeach()
list(APPEND QVN_UI_ASSETS tokens.css style.css
  fonts/inter-latin-wght-normal.woff2 fonts/m-plus-1-jis1-wght.woff2 fonts/noto-sans-jp-jis1-wght.woff2
  fonts/Inter-LICENSE.txt fonts/MPlus1-LICENSE.txt fonts/NotoSansJP-LICENSE.txt game-icons-LICENSE.txt)

find_program(BROTLI_PROGRAM brotli REQUIRED)
add_executable(qvn_embed_assets ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(qvn_embed_assets PRIVATE PkgConfig::SODIUM)

set(ui_source ${PROJECT_SOURCE_DIR}/ui)
set(ui_brotli ${PROJECT_BINARY_DIR}/ui-brotli)
set(ui_streams)
foreach(asset IN LISTS QVN_UI_ASSETS)
  get_filename_component(asset_dir ${ui_brotli}/${asset} DIRECTORY)
  add_custom_command(OUTPUT ${ui_brotli}/${asset}.br
    COMMAND ${CMAKE_COMMAND} -E make_directory ${asset_dir}
    COMMAND ${BROTLI_PROGRAM} -q 11 -f -o ${ui_brotli}/${asset}.br ${ui_source}/${asset}
    DEPENDS ${ui_source}/${asset}
    COMMENT "brotli ${asset}" VERBATIM)
  list(APPEND ui_streams ${ui_brotli}/${asset}.br)
endforeach()
set(ui_table ${PROJECT_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(OUTPUT ${ui_table}
  COMMAND qvn_embed_assets ${ui_table} ${ui_source} ${ui_brotli} ${QVN_UI_ASSETS}
  DEPENDS qvn_embed_assets ${ui_streams}
  COMMENT "embedding the page assets" VERBATIM)
# The ThreadSanitizer build has no shell.
if(TARGET qvn_shell)
  target_sources(qvn_shell PRIVATE ${ui_table})
endif()

# Firefox's copy of the extension, made from manifest.json at configure time: Manifest V2, where
# Firefox ESR grants the sites a system-scope extension asks for in `permissions` in every profile.
# Under Manifest V3 it grants them only as optional permissions, off in a profile made before the
# extension was installed, so its content script never ran there. Chromium loads Manifest V3 only:
# it keeps manifest.json as it is.
#   orvo_firefox_extension(<output folder>) writes manifest.json and copies the scripts there.
function(orvo_firefox_extension output)
  set(source "${PROJECT_SOURCE_DIR}/browser-extension")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}/manifest.json")
  file(READ "${source}/manifest.json" manifest)
  string(JSON manifest SET "${manifest}" manifest_version 2)
  # Chromium's key fixes its extension id; Firefox names the extension by browser_specific_settings.
  string(JSON manifest REMOVE "${manifest}" key)
  string(JSON manifest SET "${manifest}" background "{\"scripts\": [\"background.js\"]}")
  # The sites the content script runs on become required permissions, granted with the extension.
  string(JSON scripts LENGTH "${manifest}" content_scripts)
  math(EXPR last "${scripts} - 1")
  foreach(script RANGE ${last})
    string(JSON matches LENGTH "${manifest}" content_scripts ${script} matches)
    math(EXPR lastMatch "${matches} - 1")
    foreach(match RANGE ${lastMatch})
      string(JSON site GET "${manifest}" content_scripts ${script} matches ${match})
      string(JSON count LENGTH "${manifest}" permissions)
      string(JSON manifest SET "${manifest}" permissions ${count} "\"${site}\"")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT "${output}/manifest.json" CONTENT "${manifest}\n")
  foreach(script background.js content.js)
    configure_file("${source}/${script}" "${output}/${script}" COPYONLY)
  endforeach()
endfunction()

# The web application: built from web/ into web/dist with npm at configure
# time, whenever its sources differ from those of the last build, so that
# internal/api embeds the fresh tree. A machine without Node.js still builds
# the program: it embeds whatever web/dist holds, the placeholder page when
# there is none.
option(VELMORA_WEB "build the web application with npm (needs Node.js 18.19 or newer)" ON)

set(web_dir ${PROJECT_SOURCE_DIR}/web)
file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS ${web_dir}/src/*)
list(APPEND web_inputs ${web_dir}/index.html ${web_dir}/package.json ${web_dir}/package-lock.json
     ${web_dir}/vite.config.ts ${web_dir}/tsconfig.json)
list(SORT web_inputs)
# An edit of any input reconfigures, and so rebuilds the tree and re-embeds it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${web_inputs})

set(web_sums "")
foreach(f ${web_inputs})
  file(SHA256 ${f} sum)
  file(RELATIVE_PATH rel ${web_dir} ${f})
  string(APPEND web_sums "${rel} ${sum}\n")
endforeach()
string(SHA256 web_hash "${web_sums}")
file(SHA256 ${web_dir}/package-lock.json lock_hash)

# The stamps live beside the tree, not in it: everything in web/dist is
# embedded into the program.
set(dist_stamp ${web_dir}/.dist-hash)
set(deps_stamp ${web_dir}/node_modules/.velmora-lock-hash)
set(built_hash "")
if(EXISTS ${dist_stamp} AND EXISTS ${web_dir}/dist/index.html)
  file(READ ${dist_stamp} built_hash)
endif()

find_program(NPM_PROGRAM npm)
find_program(NODE_PROGRAM NAMES node nodejs)
set(web_tools_ok FALSE)
if(VELMORA_WEB AND NPM_PROGRAM AND NODE_PROGRAM)
  execute_process(COMMAND ${NODE_PROGRAM} --version OUTPUT_VARIABLE node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_rc)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(node_rc EQUAL 0 AND node_version VERSION_GREATER_EQUAL 18.19)
    set(web_tools_ok TRUE)
  else()
    message(WARNING "web: Node.js ${node_version} is too old for the web application's build (18.19 or newer)")
  endif()
endif()

if(built_hash STREQUAL web_hash)
  message(STATUS "web: web/dist is up to date")
elseif(web_tools_ok)
  set(deps_hash "")
  if(EXISTS ${deps_stamp})
    file(READ ${deps_stamp} deps_hash)
  endif()
  if(NOT deps_hash STREQUAL lock_hash)
    message(STATUS "web: installing the build tools (npm ci)")
    execute_process(COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY ${web_dir} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "web: npm ci failed; configure with -DVELMORA_WEB=OFF to build without the web application")
    endif()
    file(WRITE ${deps_stamp} ${lock_hash})
  endif()
  message(STATUS "web: building web/dist (npm run build)")
  execute_process(COMMAND ${NPM_PROGRAM} run build --silent WORKING_DIRECTORY ${web_dir}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${dist_stamp})
    message(FATAL_ERROR "web: the web application's build failed; configure with -DVELMORA_WEB=OFF to build without it")
  endif()
  file(WRITE ${dist_stamp} ${web_hash})
elseif(EXISTS ${web_dir}/dist/index.html)
  message(WARNING "web: web/dist is older than its sources and npm is not usable here; embedding it as it is")
else()
  message(WARNING "web: Node.js and npm are not usable here (or VELMORA_WEB is off); the placeholder page is embedded instead of the web application")
endif()

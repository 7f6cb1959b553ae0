# Install-time half of the configuration rule in deploy/CMakeLists.txt, which
# sets conf_dir, conf_source_dir, conf_names and conf_group before including it.
#
# The configuration holds redisPassword, so a new file is put in place owned by
# root, group conf_group, mode 0640: the service, which runs as that group,
# reads it and nobody else does. (What is put in place is the repository's
# file, with no password in it; the mode is what keeps the one the operator
# writes in later to root and the service.)
#
# A file already there is the operator's and is kept exactly as it is, owner,
# group and mode included: an install never widens who may read it. One that
# other users can read (or anyone but root write) is reported instead, with
# the commands that narrow it; narrowing it here could lock out a service that
# reads it through its world-readable bits today. Reports go to standard
# error as written (a CMake warning would rewrap the commands).

set(root "$ENV{DESTDIR}")

# The group as the system that will run the service knows it. Installed into
# the live system, chgrp looks the name up itself (the group may come from NSS).
# A staged tree is a different system: only its own group file counts, where
# there is one (a root file system image built with systemd-sysusers --root);
# the build machine's numeric id would name the wrong group there.
set(group "")
if(root STREQUAL "")
  execute_process(COMMAND getent group "${conf_group}" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing EQUAL 0)
    set(group "${conf_group}")
  endif()
elseif(EXISTS "${root}/etc/group")
  file(STRINGS "${root}/etc/group" entry REGEX "^${conf_group}:[^:]*:[0-9]+:")
  if(entry)
    string(REGEX REPLACE "^${conf_group}:[^:]*:([0-9]+):.*" "\\1" group "${entry}")
  endif()
endif()

set(ungrouped "")
foreach(name IN LISTS conf_names)
  set(conf "${root}${conf_dir}/${name}")
  if(EXISTS "${conf}")
    message(STATUS "Keeping: ${conf}")
    execute_process(COMMAND stat -c %04a "${conf}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Wider than 0640: a special bit, the owner's execute bit, the group's
    # write or execute bit, or any bit for other users.
    if(mode MATCHES "^([0-7])([0-7])([0-7])([0-7])$")
      set(wider OFF)
      foreach(digit_and_allowed "${CMAKE_MATCH_1}:0" "${CMAKE_MATCH_2}:6" "${CMAKE_MATCH_3}:4" "${CMAKE_MATCH_4}:0")
        string(REPLACE ":" ";" pair "${digit_and_allowed}")
        list(GET pair 0 digit)
        list(GET pair 1 allowed)
        math(EXPR extra "${digit} & ~${allowed} & 7")
        if(NOT extra EQUAL 0)
          set(wider ON)
        endif()
      endforeach()
      if(wider)
        message("${conf} has mode ${mode}, wider than 0640 (root reads and writes, the ${conf_group} "
          "group reads, nobody else), and may hold redisPassword. Kept as it is; narrow it with\n"
          "  chgrp ${conf_group} ${conf} && chmod 0640 ${conf}")
      endif()
    endif()
    continue()
  endif()
  file(INSTALL DESTINATION "${conf_dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
    FILES "${conf_source_dir}/${name}")
  if(group STREQUAL "")
    list(APPEND ungrouped "${conf}")
  else()
    execute_process(COMMAND chgrp "${group}" "${conf}" RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(NOT failed EQUAL 0)
      message("${conf}: chgrp ${conf_group} failed (${why}); the service cannot read it until it is done")
    endif()
  endif()
endforeach()

if(ungrouped)
  list(JOIN ungrouped " " files)
  if(root STREQUAL "")
    message("There is no ${conf_group} group yet, so the service cannot read its configuration: "
      "create it (systemd-sysusers), then\n  chgrp ${conf_group} ${files}")
  else()
    # A package made from the staged tree does this in its postinst, once
    # the group exists.
    message(STATUS "Staged without the ${conf_group} group: whoever unpacks the tree gives it ${files} "
      "(chgrp ${conf_group}) once the group exists")
  endif()
endif()

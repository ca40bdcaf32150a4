# The Ansible road: contrib/ansible's playbook and zelkorctl module run by ansible-playbook on
# this machine (connection local, no ssh) against the simulator, driving the built zelkorctl.
# Added where ansible-playbook is installed (the README's test command installs it).
find_program(ANSIBLE_PLAYBOOK_EXECUTABLE ansible-playbook)
find_program(TIMEOUT_EXECUTABLE timeout)
if(ANSIBLE_PLAYBOOK_EXECUTABLE AND TIMEOUT_EXECUTABLE AND PYTHON3_SYSTEM AND TARGET zelkorctl)
    add_test(NAME ansible_rollout
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_rollout.py
                --zelkorctl $<TARGET_FILE:zelkorctl>
                --source ${PROJECT_SOURCE_DIR}
                --ansible-playbook ${ANSIBLE_PLAYBOOK_EXECUTABLE})
    set_tests_properties(ansible_rollout PROPERTIES TIMEOUT 480 LABELS "ansible")
endif()

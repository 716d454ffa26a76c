# A cross build finds no umockdev for the target: its development package cannot be installed
# beside the build machine's, so the tests on the emulated USB bus (USB handles, USB links,
# qwsim's USB transport) are not built there. This test stands in for them and says why.
if(CMAKE_CROSSCOMPILING AND NOT TARGET QW::umockdev)
  add_test(NAME usb_emulated_bus
           COMMAND sh -c "echo 'skipped: libumockdev-dev cannot be installed for ${CMAKE_SYSTEM_PROCESSOR} beside the build machine copy; the emulated USB bus tests run in the native builds'; exit 77")
  set_tests_properties(usb_emulated_bus PROPERTIES SKIP_RETURN_CODE 77 LABELS "integration;common")
endif()

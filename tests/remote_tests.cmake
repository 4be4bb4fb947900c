# Ports on other machines, through a real ser2net on 127.0.0.1.
zr_add_test(test_rfc2217 SOURCES test_rfc2217.cpp LIBS zrserial_remote)

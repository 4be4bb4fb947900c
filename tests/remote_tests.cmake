# Ports on other machines, through a real ser2net on 127.0.0.1.

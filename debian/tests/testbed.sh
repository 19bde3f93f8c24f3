# Sourced by the tests that set the machine's clock: they run only where PID 1 is systemd and the
# project's own throwaway testbed image has left its mark, and skip themselves anywhere else.
MARK=/etc/orlix-throwaway-testbed
if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ] || [ ! -f "$MARK" ]; then
    echo "$(basename "$0"): skipped: sets the clock, so only in the project's throwaway testbed" \
        "(PID 1 systemd and $MARK)"
    exit 77
fi
failed=0
check() {  # check NAME CONDITION...
    name=$1
    shift
    if "$@"; then echo "ok $name"; else echo "FAIL $name"; failed=1; fi
}
prop() {  # prop UNIT PROPERTY
    systemctl show -p "$2" --value "$1"
}
is() {  # is UNIT PROPERTY VALUE
    [ "$(prop "$1" "$2")" = "$3" ]
}
round_ended() {  # until orlix.service's first round has ended (it may go on asking: running)
    while prop orlix.service SubState | grep -qx 'start-pre\|start\|start-post'; do sleep 1; done
}
run_ended() {  # until orlix.service has ended (after the set that the journal shows)
    while prop orlix.service SubState | grep -qx 'start-pre\|start\|start-post\|running'; do
        sleep 1
    done
}
ntp() {  # ntp PROPERTY VALUE: what timedatectl says of the time service
    [ "$(timedatectl show -p "$1" --value)" = "$2" ]
}
name_server() {
    sed -i "s/^ORLIX_SERVER=.*/ORLIX_SERVER=$1/" /etc/default/orlix
}
not() {
    ! "$@"
}

# Bash completion of brimvale-cli: its verbs and their options, the settings keys of `config` and
# their values, and the commands of the JSON form.

_brimvale_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local verbs="status update play verify move repair config help"
    local commands="get_state save_settings check_update apply_update cancel_update launch_game
        open_folder repair_install verify_install move_install"
    local keys="server_url channel install_dir profile extra_args close_on_launch auto_update
        deep_verify download_limit_kbps"
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version --events" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$verbs $commands" -- "$cur"))
        fi
        return 0
    fi

    local verb=${COMP_WORDS[1]}
    local options="--json --help"
    case $verb in
    status) options+=" --check-only" ;;
    play) options+=" --arg" ;;
    repair) options+=" --yes" ;;
    update | verify) ;;
    move)
        [[ $cur == -* ]] || COMPREPLY=($(compgen -d -- "$cur"))
        [[ $cur == -* ]] || return 0
        ;;
    help)
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$verbs" -- "$cur"))
        return 0
        ;;
    config)
        # The words after the verb that are not options: KEY, then VALUE.
        local i words=()
        for ((i = 2; i < COMP_CWORD; i++)); do
            [[ ${COMP_WORDS[i]} == --json || ${COMP_WORDS[i]} == --help ]] ||
                words+=("${COMP_WORDS[i]}")
        done
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        elif ((${#words[@]} == 0)); then
            COMPREPLY=($(compgen -W "$keys" -- "$cur"))
        elif ((${#words[@]} == 1)); then
            case ${words[0]} in
            channel) COMPREPLY=($(compgen -W "stable ptr" -- "$cur")) ;;
            close_on_launch | auto_update | deep_verify)
                COMPREPLY=($(compgen -W "true false" -- "$cur"))
                ;;
            install_dir) COMPREPLY=($(compgen -d -- "$cur")) ;;
            esac
        fi
        return 0
        ;;
    *)
        # The JSON form: a command follows every "--".
        [[ ${COMP_WORDS[COMP_CWORD - 1]} == -- ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return 0
        ;;
    esac
    # `play --arg` takes the game's argument next; nothing to offer for it.
    [[ ${COMP_WORDS[COMP_CWORD - 1]} == --arg ]] && return 0
    [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return 0
}

complete -F _brimvale_cli brimvale-cli

// State of a device's firmware update as the update worker publishes it on
// the device's USB connection and the GUI, the local API and the command line
// read it.
#ifndef FWUPDATESTATUS_H
#define FWUPDATESTATUS_H

enum efwUpdateStatus {
    e_none = 0,
    e_fw_backup_in_progress = 1,
    e_fw_backup_failed = 2,
    e_fw_backup_complete = 3,
    e_fw_update_in_progress = 4,
    e_fw_update_failed = 5,
    e_fw_update_complete = 6,
    e_fw_internet_connection_error = 7,
    e_fw_server_download_error = 8,
    e_fw_device_failed_to_start_before_update = 9,
    e_no_session = 10
};

enum efwUpdateAction {
    e_action_none = 0,
    e_check_if_headset_attached = 1,
    e_download_firmware_from_backend = 2,
    e_read_device_settings = 3,
    e_write_backend_device_settings = 4,
    e_reset_backend_device_settings = 5,
    e_read_backend_device_settings = 6,
    e_sync_callerIDsettings_from_backend = 7,
    e_write_dfu_firmware = 8,
    e_post_dfu_mode_switch = 9,
    e_write_device_settings_from_package = 10,
    e_write_device_settings_from_backend = 11,
    e_write_device_settings_from_localbackup = 12,
    e_confirm_device_settings_to_backend = 13,
    e_psr_validation = 14,
    e_confirm_device_firmware_to_backend = 15
};

#endif
